#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "foundation/clock.h"
#include "tests/support/test_support.h"

namespace velmo::ai::test {

// Time that moves only when the test moves it. Waits on it end once the test has advanced past
// their deadline (they poll it in short real slices) or once their condition holds.
//
// Held waits (hold_waits): each wait parks instead, and looks at its condition and deadline only
// when step() lets it, so the test decides at what time, and with what in hand, a waiting thread
// runs on. Meant for one thread waiting on the clock.
//
// next_wait() shows how far ahead the latest timed wait ends, so that a test moves time on only once
// the unit waits; `fail` makes every wait throw: a fault that cannot be made for real.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000, std::int64_t steady_ms = 1'000'000)
      : wall_(wall_ms), steady_(steady_ms) {}

  std::int64_t steady_ms() const override { return steady_.load(); }
  std::int64_t wall_ms() const override { return wall_.load(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::int64_t deadline_ms,
                  const std::function<bool()>& done) const override {
    latest_deadline_ = deadline_ms;
    while (holding_.load()) {
      const std::uint64_t ticket = park();
      while (holding_.load() && let_go_.load() < ticket) wake.wait_for(lock, std::chrono::milliseconds(1));
      if (done() || steady_.load() >= deadline_ms) return done();
    }
    while (!done() && steady_.load() < deadline_ms) {
      if (fail) throw std::runtime_error("clock failed");
      wake.wait_for(lock, std::chrono::milliseconds(1));
    }
    return done();
  }
  std::atomic<bool> fail{false};

  // How far ahead of now the latest timed wait ends, once one that ends within a day has begun;
  // -1 when none does within 20 s of real time.
  std::int64_t next_wait() const {
    constexpr std::int64_t kDay = 86'400'000;
    std::int64_t ahead = -1;
    eventually([&] { return (ahead = latest_deadline_ - steady_ms()) > 0 && ahead < kDay; }, std::chrono::seconds(20));
    return ahead > 0 && ahead < kDay ? ahead : -1;
  }

  // Moves both clocks on.
  void advance(std::int64_t ms) {
    steady_ += ms;
    wall_ += ms;
  }
  // Steps the wall clock alone, as an NTP correction or an operator would.
  void step_wall(std::int64_t ms) { wall_ += ms; }

  // From now on every wait parks until step() lets it look.
  void hold_waits() { holding_ = true; }
  // Once a wait is parked: moves both clocks on by `ms` and lets it look; returns when it has parked
  // again, either still waiting or in the next wait of its thread. False when no wait parked within
  // `limit` of real time.
  bool step(std::int64_t ms, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(gate_mutex_);
    if (!parked_changed_.wait_for(lock, limit, [this] { return parked_ > let_go_.load(); })) return false;
    advance(ms);
    ++let_go_;
    return parked_changed_.wait_for(lock, limit, [this] { return parked_ > let_go_.load(); });
  }
  // Waits run on by themselves again (before a stop, which the held thread must see).
  void release_waits() { holding_ = false; }

 private:
  std::uint64_t park() const {
    std::lock_guard lock(gate_mutex_);
    const std::uint64_t ticket = ++parked_;
    parked_changed_.notify_all();
    return ticket;
  }

  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> steady_;
  mutable std::atomic<std::int64_t> latest_deadline_{0};
  std::atomic<bool> holding_{false};
  mutable std::mutex gate_mutex_;
  mutable std::condition_variable parked_changed_;
  mutable std::uint64_t parked_ = 0;  // waits parked so far, under gate_mutex_
  std::atomic<std::uint64_t> let_go_{0};
};

}  // namespace velmo::ai::test
