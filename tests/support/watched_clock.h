#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "foundation/clock.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"

namespace velmo::ai::test {

// Time that moves only when the test moves it, and that shows when a unit has begun a timed wait
// on it, so that a test moves time on only once the unit is waiting and no step races it. Once
// told to fail, a wait throws: a fault that cannot be made for real.
class WatchedClock final : public Clock {
 public:
  std::int64_t steady_ms() const override { return time_.steady_ms(); }
  std::int64_t wall_ms() const override { return time_.wall_ms(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t deadline_ms,
                  const std::function<bool()>& done) const override {
    latest_deadline_ = deadline_ms;
    while (!done() && steady_ms() < deadline_ms) {
      if (fail) throw std::runtime_error("clock failed");
      wake.wait_for(lock, std::chrono::milliseconds(1));
    }
    return done();
  }
  std::atomic<bool> fail{false};
  void advance(std::int64_t ms) { time_.advance(ms); }

  // How far ahead of now the latest timed wait ends, once one that ends within a day has begun;
  // -1 when none does.
  std::int64_t next_wait() const {
    constexpr std::int64_t kDay = 86'400'000;
    std::int64_t ahead = -1;
    eventually([&] { return (ahead = latest_deadline_ - steady_ms()) > 0 && ahead < kDay; }, std::chrono::seconds(20));
    return ahead > 0 && ahead < kDay ? ahead : -1;
  }

 private:
  ManualClock time_;
  mutable std::atomic<std::int64_t> latest_deadline_{0};
};

}  // namespace velmo::ai::test
