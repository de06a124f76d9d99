/*
 * Checks the logger's line format, escaping, level threshold and thread safety, then UTC time
 * formatting, the clocks, and strict JSON parsing and dumping. Each log test runs its calls inside
 * capture_stderr, which points descriptor 2 at a temporary file and returns the exact bytes
 * written. The LogTest fixture puts the level back to info after each test, so a threshold set in
 * one test cannot hide lines in the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/time.h"
#include "tests/support/test_support.h"

namespace velmo::ai {
namespace {

// Runs `body` with standard error sent to a temporary file and returns what it wrote.
template <typename Body>
std::string capture_stderr(Body body) {
  test::TempDir dir;
  auto path = dir / "stderr.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  // Keep a duplicate of the real standard error so it can be put back once the body has run.
  int saved = dup(STDERR_FILENO);
  dup2(fileno(f), STDERR_FILENO);
  body();
  // Restore the saved descriptor before closing the file, so later output reaches the real
  // standard error and not a closed descriptor.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(f);
  return test::read_file(path);
}

class LogTest : public ::testing::Test {
 protected:
  // Threshold changes the global level; without this reset, info lines in later tests would be
  // dropped.
  void TearDown() override { set_log_level("info"); }
};

TEST_F(LogTest, LineFormat) {
  std::string out = capture_stderr([] {
    log(LogLevel::info, "task: analysis started", {{"task_id", "t1"}, {"n", "3"}});
  });
  // Anchored at both ends: three-digit milliseconds with a Z suffix, fields in the order given,
  // and exactly one trailing newline.
  std::regex re(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z" level=INFO msg="task: analysis started" task_id="t1" n="3"\n$)re");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST_F(LogTest, EscapingKeepsOneLine) {
  std::string out = capture_stderr([] {
    log(LogLevel::error, "a\"b\\c\td\re\nf", {{"we=ird key", "x\ny"}, {"empty", ""}});
  });
  auto pos = out.find(" level=ERROR msg=");
  ASSERT_NE(pos, std::string::npos) << out;
  // Quote, backslash, tab, CR and LF become backslash escapes. Keys are written bare as given,
  // even with a space or '=' in them, and an empty value still gets its quotes.
  EXPECT_EQ(out.substr(pos), " level=ERROR msg=\"a\\\"b\\\\c\\td\\re\\nf\" we=ird key=\"x\\ny\" empty=\"\"\n");
}

// Whatever a peer sent (a camera's reason phrase, a request path) is one value of one line:
// control bytes and bytes outside well-formed UTF-8 come as \xHH, text stays as it is.
TEST_F(LogTest, PeerBytesAreEscapedAndTextKept) {
  // Each pair is the raw input and the expected written form. Raw string literals mark output that
  // must show literal backslash escapes; plain literals mark bytes that pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"453 \x1b[2Jgone", R"(453 \x1b[2Jgone)"},
      {std::string("a\0b\x01\x1f\x7f ~", 8), R"(a\x00b\x01\x1f\x7f ~)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"\xff\xfe \x80\xbf \xe2\x82x \xc3", R"(\xff\xfe \x80\xbf \xe2\x82x \xc3)"},  // stray, cut short
      // Overlong "/", a surrogate, above U+10FFFF.
      {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80", R"(\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80)"},
      {"\xc2\x9b[31m \xc2\xa0", "\\xc2\\x9b[31m \xc2\xa0"},  // a C1 control; a no-break space kept
  };
  for (const auto& [raw, written] : cases) {
    // The same bytes go in as both the message and a field value, so both paths must escape alike.
    // ends_with skips the varying time field.
    const std::string out = capture_stderr([&raw] { log(LogLevel::warn, raw, {{"text", raw}}); });
    EXPECT_TRUE(out.ends_with(" level=WARN msg=\"" + written + "\" text=\"" + written + "\"\n")) << out;
  }
}

TEST_F(LogTest, NoFieldsEndsAfterMessage) {
  std::string out = capture_stderr([] { log(LogLevel::warn, "cli: shutdown requested"); });
  EXPECT_NE(out.find(" level=WARN msg=\"cli: shutdown requested\"\n"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  // The only newline is the last byte, so nothing follows the message when there are no fields.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LogTest, Threshold) {
  set_log_level("WARN");
  EXPECT_EQ(log_level(), LogLevel::warn);
  std::string out = capture_stderr([] {
    log(LogLevel::debug, "d");
    log(LogLevel::info, "i");
    log(LogLevel::warn, "w");
    log(LogLevel::error, "e");
  });
  EXPECT_EQ(out.find("msg=\"d\""), std::string::npos);
  EXPECT_EQ(out.find("msg=\"i\""), std::string::npos);
  EXPECT_NE(out.find("level=WARN msg=\"w\""), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=\"e\""), std::string::npos);

  set_log_level("debug");
  EXPECT_EQ(log_level(), LogLevel::debug);
  set_log_level("Error");
  EXPECT_EQ(log_level(), LogLevel::error);
  // An empty name and an unknown name both fall back to info, while names in any letter case are
  // accepted.
  set_log_level("");
  EXPECT_EQ(log_level(), LogLevel::info);
  set_log_level("verbose");
  EXPECT_EQ(log_level(), LogLevel::info);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  std::string out = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          log(LogLevel::info, "test: line", {{"thread", std::to_string(t)}, {"pad", std::string(300, 'a' + t)}});
      });
    }
    for (auto& th : threads) th.join();
  });
  // The backreference requires pad to be 300 copies of one letter, so a line spliced with another
  // thread's bytes fails to match.
  std::regex line_re(R"re(^time="[^"]+" level=INFO msg="test: line" thread="(\d)" pad="([a-h])\2{299}"$)re");
  size_t start = 0, lines = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 120);
    // The letter must belong to the thread named on the same line: thread 0 writes 'a', thread 7
    // writes 'h'.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++lines;
    start = end + 1;
  }
  // 8 threads times 200 lines each gives 1600, so no line was lost or merged.
  EXPECT_EQ(lines, 1600u);
}

TEST(Iso8601, Formatting) {
  EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso8601_utc(1005), "1970-01-01T00:00:01.005Z");
  EXPECT_EQ(iso8601_utc(1700000000123), "2023-11-14T22:13:20.123Z");
  // 86399999 is one day less one millisecond, giving the last millisecond of the leap day.
  EXPECT_EQ(iso8601_utc(951782400000 + 86399999), "2000-02-29T23:59:59.999Z");
  // Before the epoch the milliseconds stay in 0..999.
  EXPECT_EQ(iso8601_utc(-1), "1969-12-31T23:59:59.999Z");
  // Exactly one second before the epoch lands on .000, not on the next second.
  EXPECT_EQ(iso8601_utc(-1000), "1969-12-31T23:59:59.000Z");
}

TEST(Clocks, WallClockIsUnixMillisAndSteadyIsMonotonic) {
  std::int64_t wall = unix_millis();
  EXPECT_GT(wall, 1600000000000);  // after 2020
  std::int64_t a = steady_millis();
  std::int64_t b = steady_millis();
  EXPECT_LE(a, b);
}

// The coarse reading is the same clock a tick late: never ahead, and not far behind (a kernel tick
// is 1 to 10 ms; the bound leaves room for a descheduled thread).
TEST(Clocks, CoarseSteadyIsTheSteadyClockAtMostATickLate) {
  const Clock& clock = *system_clock();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t before = clock.steady_ms();
    const std::int64_t coarse = clock.coarse_steady_ms();
    const std::int64_t after = clock.steady_ms();
    ASSERT_LE(coarse, after) << i;
    // Allows 50 ms of lag so a descheduled thread between the two reads does not fail the test.
    ASSERT_GE(coarse, before - 50) << i;
  }
}

TEST(Json, ParseStrictly) {
  EXPECT_EQ(parse_json(" {\"a\": [1, 2.5, \"x\"]} \n")["a"][1].get<double>(), 2.5);
  // Rejected inputs: empty text, comments, two documents, a trailing comma, single quotes, a bad
  // escape, and a number beyond double range.
  for (const char* bad : {"", "{\"a\":1} // c", "/* c */ {}", "{} {}", "[1,]", "{'a':1}", "[\"S3CR\\x\"]", "[1e400]"}) {
    try {
      parse_json(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
      // The bad-escape input carries a marker, and the error text must not echo it back.
      EXPECT_EQ(std::string(e.what()).find("S3CR"), std::string::npos) << e.what();  // never the text read
    }
  }
}

TEST(Json, DumpSortedCompactUtf8) {
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["alpha"] = Json::array({1.5, 45.0, 0.1});
  doc["Beta"] = "caf\xC3\xA9";
  // Keys sort bytewise, so "Beta" precedes "alpha". 45.0 keeps its decimal point, and UTF-8 text
  // is written unescaped.
  EXPECT_EQ(dump_json(doc), "{\"Beta\":\"caf\xC3\xA9\",\"alpha\":[1.5,45.0,0.1],\"zeta\":1}");
  Json bad = std::string("\xFF\xFE");
  // Invalid UTF-8 is not escaped on output; dumping it throws the library's type_error.
  EXPECT_THROW(dump_json(bad), nlohmann::json::type_error);
}

}  // namespace
}  // namespace velmo::ai
