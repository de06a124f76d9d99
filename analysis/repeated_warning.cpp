/*
 * Turns a failure that keeps recurring into only the warning lines its throttle admits, each
 * naming the latest cause. flush writes one last line only when the throttle still holds some
 * back.
 */
#include "analysis/repeated_warning.h"

#include <utility>

namespace velmo::ai {

RepeatedWarning::RepeatedWarning(std::string message, ThrottleRule rule, std::vector<LogField> context)
    : message_(std::move(message)), context_(std::move(context)), throttle_(rule) {}

void RepeatedWarning::failed(std::int64_t now_ms, std::string_view cause) {
  // The cause is stored before admitting, so a later line, including the one from flush, names the
  // most recent failure.
  latest_cause_.assign(cause);
  if (const auto suppressed = throttle_.admit(now_ms, cause)) write(*suppressed);
}

void RepeatedWarning::flush() {
  if (const std::uint64_t suppressed = throttle_.take_held(); suppressed > 0) write(suppressed);
}

void RepeatedWarning::write(std::uint64_t suppressed) const {
  if (suppressed == 0) {
    log(LogLevel::warn, message_, context_, {{"err", latest_cause_}});
    return;
  }
  log(LogLevel::warn, message_, context_, {{"err", latest_cause_}, {"suppressed", std::to_string(suppressed)}});
}

}  // namespace velmo::ai
