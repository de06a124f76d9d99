#include "analysis/decoder/retry_policy.h"

#include <algorithm>
#include <condition_variable>

#include "foundation/back_off.h"
#include "foundation/mutex.h"

namespace velmo::ai {
namespace {

// Failures that a quick retry cannot mend: this many at the usual pause, then 10 s doubling up
// to 30 s.
constexpr unsigned kQuickLastingAttempts = 3;
constexpr BackOff kLastingPause{10000, 30000};

}  // namespace

std::int32_t retry_pause_ms(std::int32_t reconnect_delay_ms, unsigned lasting) {
  if (lasting < kQuickLastingAttempts) return reconnect_delay_ms;
  const auto pause = static_cast<std::int32_t>(kLastingPause.pause_ms(lasting - kQuickLastingAttempts));
  return std::max(pause, reconnect_delay_ms);
}

void pause_before_retry(const Clock& clock, std::int32_t delay_ms, const std::stop_token& stop) {
  if (delay_ms <= 0) return;
  // The stop's thread and the waiting one share it: the flag is set under the mutex, so the notify
  // comes after the waiter's check, or the check sees it, and is not lost.
  struct Wait {
    Mutex mutex;
    std::condition_variable wake;
    bool stopped VELMO_GUARDED_BY(mutex) = false;
  } wait;
  const std::stop_callback on_stop(stop, [&wait] {
    const MutexLock held(wait.mutex);
    wait.stopped = true;
    wait.wake.notify_all();
  });
  MutexLock lock(wait.mutex);
  clock.wait_until(lock.native(), wait.wake, clock.steady_ms() + delay_ms,
                   [&wait]() VELMO_REQUIRES(wait.mutex) { return wait.stopped; });
}

}  // namespace velmo::ai
