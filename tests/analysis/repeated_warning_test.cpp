#include "analysis/repeated_warning.h"

#include <gtest/gtest.h>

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

std::uint64_t suppressed(const std::string& line) {
  const std::string count = field(line, "suppressed");
  return count.empty() ? 0 : std::stoull(count);
}

struct Case {
  const char* name;
  ThrottleRule rule;
  std::vector<std::string> causes;  // one failure each, in turn
  std::int64_t every_ms;
  std::int64_t for_ms;
  int tasks;
  std::vector<std::int64_t> lines_at;  // each task's lines while it fails
};

// Tasks failing side by side, then stopped: when each writes, the cause each line names, and every
// failure counted once, by its own line or in a count held back (the last ones at the stop).
TEST(RepeatedWarningTest, AFailureThatRepeatsIsWrittenAtOnceThenByTheRuleWithItsCount) {
  const std::vector<Case> cases = {
      {"a failing detector", kInferenceFailureLines, {"engine exploded"}, 333, 180000, 1, {0, 60273, 120546}},
      {"alternating causes", kInferenceFailureLines, {"exploded", "out of memory"}, 333, 180000, 1, {0, 60273, 120546}},
      // At most 16 lines a minute.
      {"16 tasks", kInferenceFailureLines, {"engine exploded"}, 333, 120000, 16, {0, 60273}},
      {"iteration failures", kIterationFailureLines, {"subscriber gone"}, 200, 30000, 1, {0, 10000, 20000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    test::LogCapture capture;
    std::vector<RepeatedWarning> tasks;
    for (int i = 0; i < c.tasks; ++i) tasks.emplace_back("failed", c.rule, std::vector<LogField>{});
    std::vector<std::int64_t> lines_at;
    std::uint64_t counted = 0;
    std::size_t failures = 0;
    for (std::int64_t t = 0; t < c.for_ms; t += c.every_ms, clock.advance(c.every_ms), ++failures) {
      const std::string& cause = c.causes[failures % c.causes.size()];
      for (RepeatedWarning& task : tasks) {
        const std::size_t before = capture.text().size();
        task.failed(clock.steady_ms(), cause);
        const std::string line = capture.text().substr(before);
        if (line.empty()) continue;
        lines_at.push_back(t);
        EXPECT_EQ(field(line, "err"), cause) << line;
        counted += 1 + suppressed(line);
      }
    }
    std::vector<std::int64_t> expected;
    for (const std::int64_t t : c.lines_at) expected.insert(expected.end(), tasks.size(), t);
    EXPECT_EQ(lines_at, expected);

    for (RepeatedWarning& task : tasks) {
      const std::size_t before = capture.text().size();
      task.flush();
      task.flush();  // nothing more is held back
      const std::string line = capture.text().substr(before);
      EXPECT_EQ(field(line, "err"), c.causes[(failures - 1) % c.causes.size()]) << "the latest: " << line;
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
      counted += suppressed(line);
    }
    EXPECT_EQ(counted, failures * tasks.size());
  }
}

}  // namespace
}  // namespace velmo::ai
