#include "foundation/log_throttle.h"

#include <algorithm>
#include <utility>

namespace velmo::ai {
namespace {

// Causes are compared on this much of their text: enough to tell any two causes of ours apart,
// and a peer's long text costs no more to keep.
constexpr std::size_t kCauseBytes = 256;

std::string_view cause_key(std::string_view cause) { return cause.substr(0, kCauseBytes); }

}  // namespace

LogThrottle::LogThrottle(ThrottleRule rule) : rule_(rule) {
  rule_.lines = std::max(rule_.lines, 1);
  rule_.new_cause_lines = std::max(rule_.new_cause_lines, 0);
}

void LogThrottle::expire(std::int64_t now_ms) {
  while (!line_times_.empty() && now_ms - line_times_.front() >= rule_.window_ms) line_times_.pop_front();
}

bool LogThrottle::seen(std::string_view cause) const {
  const std::string_view key = cause_key(cause);
  return std::any_of(causes_.begin(), causes_.end(), [&](const Cause& c) { return c.text == key; });
}

void LogThrottle::remember(std::string_view cause, std::int64_t now_ms) {
  if (rule_.causes_kept == 0) return;
  const std::string_view key = cause_key(cause);
  for (Cause& c : causes_) {
    if (c.text == key) {
      c.last_ms = now_ms;
      return;
    }
  }
  if (causes_.size() >= rule_.causes_kept) {
    causes_.erase(std::min_element(causes_.begin(), causes_.end(),
                                   [](const Cause& a, const Cause& b) { return a.last_ms < b.last_ms; }));
  }
  causes_.push_back({std::string(key), now_ms});
}

std::uint64_t LogThrottle::written(std::int64_t now_ms) {
  line_times_.push_back(now_ms);
  return std::exchange(held_, 0);
}

std::optional<std::uint64_t> LogThrottle::admit(std::int64_t now_ms, std::string_view cause) {
  expire(now_ms);
  const bool is_new = rule_.causes_kept > 0 && !seen(cause);
  const std::size_t room = static_cast<std::size_t>(rule_.lines) + (is_new ? rule_.new_cause_lines : 0);
  if (line_times_.size() >= room) {
    ++held_;
    // A new cause held back stays new: its first line is still owed once the window has room.
    if (!is_new) remember(cause, now_ms);
    return std::nullopt;
  }
  remember(cause, now_ms);
  return written(now_ms);
}

std::optional<std::uint64_t> LogThrottle::take_due(std::int64_t now_ms) {
  if (held_ == 0) return std::nullopt;
  expire(now_ms);
  if (line_times_.size() >= static_cast<std::size_t>(rule_.lines)) return std::nullopt;
  return written(now_ms);
}

std::uint64_t LogThrottle::take_held() { return std::exchange(held_, 0); }

std::int64_t LogThrottle::next_line_at(std::int64_t now_ms) {
  expire(now_ms);
  if (line_times_.size() < static_cast<std::size_t>(rule_.lines)) return now_ms;
  // The line that must leave the window before one more fits.
  return line_times_[line_times_.size() - static_cast<std::size_t>(rule_.lines)] + rule_.window_ms;
}

}  // namespace velmo::ai
