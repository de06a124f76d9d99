#include "foundation/log_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::ai {
namespace {

constexpr std::optional<std::uint64_t> kQuiet = std::nullopt;

struct Step {
  const char* cause;
  std::int64_t at_ms;
  std::optional<std::uint64_t> expected;  // empty: quiet
};

struct Case {
  const char* name;
  ThrottleRule rule;
  std::vector<Step> steps;
};

// Each rule a caller uses, on a scripted clock: what is written, when, and with which count.
TEST(LogThrottleTest, WritesTheFirstLineThenAtMostTheRuleAWindowWithTheCountHeldBack) {
  const std::vector<Case> cases = {
      {"one cause, once a minute",
       {60000, 1, 0, 0},
       {{"refused", 0, 0},
        {"refused", 500, kQuiet},
        {"refused", 59999, kQuiet},
        {"refused", 60000, 2},
        {"refused", 60001, kQuiet},
        {"refused", 200000, 1}}},
      {"a new cause at once, repeats of any cause once a minute",
       {60000, 1, 1, 8},
       {{"refused", 0, 0},
        {"timed out", 10, 0},
        {"refused", 20, kQuiet},
        {"timed out", 30, kQuiet},
        {"closed", 40, kQuiet},  // a third cause finds the window full
        {"closed", 60000, 3},    // its first line still owed, with what was held back
        {"closed", 60010, kQuiet},
        {"refused", 120010, 1}}},
      {"two alternating causes cannot flood",
       {60000, 1, 2, 8},
       {{"a", 0, 0},
        {"b", 1000, 0},
        {"a", 2000, kQuiet},
        {"b", 3000, kQuiet},
        {"a", 59999, kQuiet},
        {"b", 60000, kQuiet},  // b's line of 1000 is still inside the minute
        {"a", 61000, 4},
        {"b", 120999, kQuiet},
        {"a", 121000, 1}}},
      {"causes kept are bounded; a forgotten one is new again",
       {60000, 1, 1, 2},
       {{"a", 0, 0},
        {"b", 60000, 0},
        {"c", 120000, 0},  // forgets a, the least recently seen
        {"a", 180000, 0},
        {"a", 180001, kQuiet}}},
      {"ten in any one second, across window edges",
       {1000, 10, 0, 0},
       {{"", 0, 0},
        {"", 100, 0},
        {"", 200, 0},
        {"", 300, 0},
        {"", 400, 0},
        {"", 500, 0},
        {"", 600, 0},
        {"", 700, 0},
        {"", 800, 0},
        {"", 999, 0},
        {"", 999, kQuiet},
        {"", 1000, 1},
        {"", 1001, kQuiet},
        {"", 1099, kQuiet},
        {"", 1100, 2}}},
  };
  for (const Case& c : cases) {
    LogThrottle throttle(c.rule);
    for (const Step& step : c.steps) {
      EXPECT_EQ(throttle.admit(step.at_ms, step.cause), step.expected)
          << c.name << ": " << step.cause << " at " << step.at_ms;
    }
  }
}

TEST(LogThrottleTest, HeldBackCountsAreTakenWhenDueOrAtTheEnd) {
  LogThrottle throttle({60000, 1, 0, 0});
  EXPECT_EQ(throttle.take_due(0), kQuiet);  // nothing held
  EXPECT_EQ(throttle.admit(0), 0u);
  EXPECT_EQ(throttle.admit(10), kQuiet);
  EXPECT_EQ(throttle.admit(20), kQuiet);
  EXPECT_EQ(throttle.next_line_at(30), 60000);
  EXPECT_EQ(throttle.take_due(59999), kQuiet);
  EXPECT_EQ(throttle.take_due(60000), 2u);
  EXPECT_EQ(throttle.admit(60001), kQuiet);
  EXPECT_EQ(throttle.take_held(), 1u);
  EXPECT_EQ(throttle.held(), 0u);

  LogThrottle causes({60000, 1, 1, 4});
  EXPECT_EQ(causes.admit(0, "x"), 0u);
  EXPECT_EQ(causes.admit(10, "x"), kQuiet);
  causes.forget_causes();  // a success came between
  EXPECT_EQ(causes.admit(20, "x"), 1u);
}

}  // namespace
}  // namespace velmo::ai
