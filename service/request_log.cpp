/*
 * Writes the log lines for refused and failed API requests, each gated by admit(), which reads the
 * clock outside the lock and asks the shared throttle under it whether a line may go now and how
 * many were held back before it. refused() logs at INFO and failed() at ERROR; both cut every
 * field to a fixed length.
 */
#include "service/request_log.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/text.h"

namespace velmo::ai {

namespace {

constexpr std::int64_t kWindowMs = 1000;
constexpr std::size_t kMethodLimit = 16;
constexpr std::size_t kRouteLimit = 256;
// A message may name what the client sent (an id of up to 128 bytes, a route).
constexpr std::size_t kMessageLimit = 512;

}  // namespace

// The throttle allows `per_second` lines in each window of kWindowMs on the steady clock.
RequestLog::RequestLog(int per_second, std::shared_ptr<const Clock> clock)
    : clock_(clock_or_system(std::move(clock))), throttle_(ThrottleRule{kWindowMs, per_second, 0, 0}) {}

bool RequestLog::admit(std::uint64_t& suppressed) {
  // Read before locking, so the lock covers only the throttle.
  const std::int64_t now = clock_->steady_ms();
  MutexLock lock(mutex_);
  const auto admitted = throttle_.admit(now);
  // An empty answer means the cap for this window is reached and the line is dropped.
  if (!admitted) return false;
  suppressed = *admitted;
  return true;
}

void RequestLog::refused(std::string_view method, std::string_view route, unsigned status, std::string_view message) {
  std::uint64_t suppressed = 0;
  if (!admit(suppressed)) return;
  std::vector<LogField> fields = {{"method", shortened(method, kMethodLimit)},
                                  {"route", shortened(route, kRouteLimit)},
                                  {"status", std::to_string(status)},
                                  {"message", shortened(message, kMessageLimit)}};
  // Named only when lines were held back, so an unthrottled log carries no extra field.
  if (suppressed > 0) fields.push_back({"suppressed", std::to_string(suppressed)});
  log(LogLevel::info, "api: request refused", fields, {});
}

void RequestLog::failed(std::string_view method, std::string_view route, std::string_view cause) {
  std::uint64_t suppressed = 0;
  if (!admit(suppressed)) return;
  std::vector<LogField> fields = {{"method", shortened(method, kMethodLimit)},
                                  {"route", shortened(route, kRouteLimit)},
                                  {"cause", shortened(cause, kMessageLimit)}};
  if (suppressed > 0) fields.push_back({"suppressed", std::to_string(suppressed)});
  log(LogLevel::error, "api: request failed", fields, {});
}

}  // namespace velmo::ai
