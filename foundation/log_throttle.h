#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::ai {

// How a LogThrottle lets lines through.
struct ThrottleRule {
  // Lines of repeats: at most `lines` in any `window_ms` of the monotonic clock.
  std::int64_t window_ms = 60000;
  int lines = 1;
  // A cause not seen before may take up to this many lines more in a window, so that the first
  // line of a new cause is written at once while a cause that keeps changing (two alternating, or
  // a peer's text that differs each time) is still held to lines + new_cause_lines a window.
  int new_cause_lines = 0;
  // How many causes are remembered as seen (the least recently seen is forgotten first); 0 makes
  // every line a repeat, whatever its cause.
  std::size_t causes_kept = 0;
};

// The one limiter of repeated log lines: the first line at once, then at most `lines` a window,
// and the next line let through carries the count of those held back since the last one. Callers
// keep the detail elsewhere (a task's last_error, its counts) so that the silence loses nothing.
// Not synchronized: each lives on one thread, or under its owner's lock.
class LogThrottle {
 public:
  explicit LogThrottle(ThrottleRule rule = {});

  // Something worth a line happened at `now_ms` (monotonic), for `cause`. Empty: stay quiet (it is
  // counted as held back). Otherwise write the line now, naming the value as the number held back
  // before it (0 when none were).
  std::optional<std::uint64_t> admit(std::int64_t now_ms, std::string_view cause = {});

  // For a caller that writes the held-back count on its own (a summary once the window allows):
  // the count, taken, when a line may be written at `now_ms` and something is held back; else empty.
  std::optional<std::uint64_t> take_due(std::int64_t now_ms);
  // The count held back, taken whatever the window says (a last line at a stop).
  std::uint64_t take_held();
  std::uint64_t held() const { return held_; }
  // When take_due could next let a line through; meaningful while held() > 0.
  std::int64_t next_line_at(std::int64_t now_ms);

  // Forgets the causes seen (after a success, say), so the next failure's line is written at once
  // when the window has room for a new cause.
  void forget_causes() { causes_.clear(); }

 private:
  // Drops the line times that have left the window ending at now_ms.
  void expire(std::int64_t now_ms);
  bool seen(std::string_view cause) const;
  void remember(std::string_view cause, std::int64_t now_ms);
  std::uint64_t written(std::int64_t now_ms);

  struct Cause {
    std::string text;
    std::int64_t last_ms = 0;
  };

  ThrottleRule rule_;
  std::deque<std::int64_t> line_times_;  // of the lines written inside the window, oldest first
  std::vector<Cause> causes_;
  std::uint64_t held_ = 0;
};

}  // namespace velmo::ai
