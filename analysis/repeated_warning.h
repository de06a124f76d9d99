#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_throttle.h"

namespace velmo::ai {

// A warning that would repeat for as long as a failure lasts: the first at once, then as often as
// its rule lets, each naming the latest cause and, as "suppressed", how many were held back since
// the line before. The task's counts keep the detail. Lives on one thread.
class RepeatedWarning {
 public:
  // `context` (the task and stream) leads every line.
  RepeatedWarning(std::string message, ThrottleRule rule, std::vector<LogField> context);

  // It happened again at `now_ms` (monotonic), for `cause`.
  void failed(std::int64_t now_ms, std::string_view cause);
  // Writes what is still held back, with the latest cause: the last word at a task's stop.
  void flush();

 private:
  void write(std::uint64_t suppressed) const;

  std::string message_;
  std::vector<LogField> context_;
  LogThrottle throttle_;
  std::string latest_cause_;
};

}  // namespace velmo::ai
