#include "analysis/repeated_warning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis_pipeline.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"

namespace velmo::ai {
namespace {

// The value of `key="…"` in a log line; empty when it has none.
std::string field(const std::string& line, const std::string& key) {
  const std::string start = " " + key + "=\"";
  const auto at = line.find(start);
  if (at == std::string::npos) return "";
  const auto from = at + start.size();
  return line.substr(from, line.find('"', from) - from);
}

struct Line {
  std::int64_t at_ms;
  std::string cause;  // of the failure it was written for
  std::string text;
};

struct Case {
  const char* name;
  ThrottleRule rule;
  std::vector<std::string> causes;  // one failure each, in turn
  std::int64_t every_ms;
  std::int64_t for_ms;
  int tasks;
  std::size_t lines;          // written while failing, all tasks together
  std::size_t most_a_window;  // in any window of the rule
};

// Tasks failing side by side on one clock, then stopped: the lines each writes, how many in any
// minute, the latest cause named, and every failure counted once, by a line or by a count.
TEST(RepeatedWarningTest, AFailureThatRepeatsIsWrittenAtOnceThenByTheRuleWithItsCount) {
  const std::vector<Case> cases = {
      {"a failing detector", kInferenceFailureLines, {"engine exploded"}, 333, 180000, 1, 3, 1},
      {"alternating causes", kInferenceFailureLines, {"engine exploded", "out of memory"}, 333, 180000, 1, 3, 1},
      {"16 tasks of a failing detector", kInferenceFailureLines, {"engine exploded"}, 333, 120000, 16, 32, 16},
      {"iteration failures, every 10 s", kIterationFailureLines, {"subscriber gone"}, 200, 30000, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    test::LogCapture capture;
    std::vector<std::string> ids;
    std::vector<RepeatedWarning> tasks;
    for (int i = 0; i < c.tasks; ++i) ids.push_back("cam" + std::to_string(i));
    for (const std::string& id : ids)
      tasks.emplace_back("inference: frame inference failed", c.rule, std::vector<LogField>{{"task_id", id}});
    std::vector<Line> lines;
    std::size_t failures = 0;
    for (std::int64_t t = 0; t < c.for_ms; t += c.every_ms, clock.advance(c.every_ms)) {
      const std::string& cause = c.causes[failures % c.causes.size()];
      for (RepeatedWarning& task : tasks) {
        const std::size_t before = capture.text().size();
        task.failed(clock.steady_ms(), cause);
        const std::string written = capture.text().substr(before);
        if (!written.empty()) lines.push_back({t, cause, written});
      }
      ++failures;
    }
    const std::size_t before_stop = capture.text().size();
    for (RepeatedWarning& task : tasks) task.flush();
    for (RepeatedWarning& task : tasks) task.flush();  // nothing more is held back
    const std::string at_stop = capture.text().substr(before_stop);

    EXPECT_EQ(lines.size(), c.lines);
    // At 16 tasks a failing detector writes at most 16 lines a minute.
    std::size_t most = 0;
    for (const Line& line : lines) {
      const auto in_minute = std::count_if(lines.begin(), lines.end(), [&](const Line& other) {
        return other.at_ms >= line.at_ms && other.at_ms < line.at_ms + c.rule.window_ms;
      });
      most = std::max(most, static_cast<std::size_t>(in_minute));
    }
    EXPECT_LE(most, c.most_a_window);

    std::uint64_t counted = 0;
    for (const Line& line : lines) {
      EXPECT_EQ(field(line.text, "err"), line.cause) << line.text;
      EXPECT_EQ(field(line.text, "msg"), "inference: frame inference failed") << line.text;
      const std::string suppressed = field(line.text, "suppressed");
      counted += 1 + (suppressed.empty() ? 0 : std::stoull(suppressed));
    }
    std::size_t stop_lines = 0;
    for (std::size_t at = 0; at < at_stop.size(); at = at_stop.find('\n', at) + 1, ++stop_lines) {
      const std::string line = at_stop.substr(at, at_stop.find('\n', at) - at);
      EXPECT_EQ(field(line, "err"), c.causes[(failures - 1) % c.causes.size()]) << "the latest cause: " << line;
      counted += std::stoull(field(line, "suppressed"));
    }
    EXPECT_EQ(stop_lines, static_cast<std::size_t>(c.tasks)) << at_stop;
    EXPECT_EQ(counted, failures * tasks.size());
  }
}

}  // namespace
}  // namespace velmo::ai
