#include "analysis/event_sink/event_delivery.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/back_off.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/thread_name.h"

namespace velmo::ai {
namespace {

// The pauses after each failed attempt of one event: 250 and 500 ms before the second and the
// third, then doubling up to 10 s.
constexpr BackOff kRetryPause{250, 10000};
// At most one drop warning per delivery in this time; the next one counts everything since.
constexpr ThrottleRule kDropWarnings{5000, 1, 0, 0};
// stop's own work after the thread has given up (closing, the last warning, the join) comes out of
// the drain budget too.
constexpr std::chrono::milliseconds kWrapUp{100};

}  // namespace

EventDelivery::EventDelivery(std::unique_ptr<CallbackClient> client, DeliverySettings settings,
                             std::shared_ptr<const Clock> clock)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      clock_(clock_or_system(std::move(clock))),
      warnings_(kDropWarnings) {}

EventDelivery::~EventDelivery() {
  try {
    stop();
  } catch (...) {
    // stop() fails only if the thread cannot be joined; nothing is left to report it to.
  }
}

void EventDelivery::start() {
  worker_ = start_thread<std::thread>([this] { run(); });
}

void EventDelivery::publish(std::string body) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    ++counts_.published;
    if (failed_) {
      ++counts_.dropped_fault;
      ++drops_.count;
      drops_.cause = "delivery thread failed";
      return;
    }
    make_room(settings_.max_queue - 1, true);
    queue_.push_back(std::move(body));
  }
  wake_.notify_one();
}

void EventDelivery::make_room(std::size_t room, bool name_last_failure) {
  while (queue_.size() > room) {
    queue_.pop_front();
    ++counts_.dropped_queue_full;
    ++drops_.count;
    drops_.cause = "queue of " + std::to_string(settings_.max_queue) + " events full";
    if (name_last_failure && !last_failure_.empty()) drops_.cause += ", last attempt: " + last_failure_;
  }
}

void EventDelivery::stop() { finish(nullptr); }

void EventDelivery::stop_into(const std::shared_ptr<EventDelivery>& successor) {
  finish(successor.get() != this ? successor : nullptr);
}

void EventDelivery::follow(EventDelivery& predecessor) {
  if (&predecessor == this) return;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    awaiting_ = true;
  }
  std::shared_ptr<EventDelivery> earlier;
  bool linked = false;
  {
    MutexLock lock(predecessor.mutex_);
    linked = !predecessor.finished_;
    if (linked) earlier = std::exchange(predecessor.follower_, shared_from_this());
  }
  if (earlier) earlier->release();
  if (!linked) release();
}

void EventDelivery::release() {
  {
    MutexLock lock(mutex_);
    awaiting_ = false;
  }
  wake_.notify_all();
}

void EventDelivery::finish(std::shared_ptr<EventDelivery> successor) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    successor_ = std::move(successor);
    stop_by_ = clock_->steady_ms() + (kEventSinkDrainBudget - kWrapUp).count();
  }
  wake_.notify_all();
  client_->wake();
  if (worker_.joinable()) worker_.join();
  // What was lost after the thread failed is reported here, as nobody else is left to.
  Drops last;
  std::shared_ptr<EventDelivery> follower;
  {
    MutexLock lock(mutex_);
    successor_.reset();
    finished_ = true;
    follower = std::move(follower_);
    last = take_due_drops(true);
  }
  warn_dropped(last);
  // Only now may the task that replaced this one post: nothing of this one's is under way any more.
  if (follower) follower->release();
}

bool EventDelivery::adopt(std::deque<std::string>& events) {
  {
    MutexLock lock(mutex_);
    // Once stopping, only a delivery still waiting for this hand-over has sent nothing of its own.
    if (failed_ || (stopping_ && !awaiting_)) return false;
    counts_.published += events.size();
    queue_.insert(queue_.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    make_room(settings_.max_queue, false);
  }
  events.clear();
  wake_.notify_all();
  return true;
}

EventDeliveryCounts EventDelivery::counts() const {
  MutexLock lock(mutex_);
  EventDeliveryCounts counts = counts_;
  counts.queued = queue_.size() + (in_flight_ ? 1 : 0) + in_transit_;
  return counts;
}

std::int64_t EventDelivery::budget_end() const {
  MutexLock lock(mutex_);
  return stop_by_;
}

EventDelivery::Drops EventDelivery::take_due_drops(bool force) {
  if (drops_.count == 0) return {};
  if (force) {
    warnings_.take_held();
  } else {
    // The throttle keeps the time of the lines; the count of events is this delivery's own.
    const std::int64_t now = clock_->steady_ms();
    const bool due = warnings_.held() > 0 ? warnings_.take_due(now).has_value() : warnings_.admit(now).has_value();
    if (!due) return {};
  }
  return std::exchange(drops_, Drops{});
}

void EventDelivery::report(LogLevel level, const char* message, std::string_view cause, std::size_t dropped) noexcept {
  try {
    log(level, message,
        {{"task_id", settings_.owner.task_id},
         {"stream_id", settings_.owner.stream_id},
         {"url", settings_.server},
         {"err", std::string(cause)},
         {"dropped", std::to_string(dropped)}});
  } catch (...) {
    // Nothing is left to report a failing log line to.
  }
}

void EventDelivery::warn_dropped(const Drops& drops) noexcept {
  if (drops.count > 0) report(LogLevel::warn, "event: callback delivery failed", drops.cause, drops.count);
}

std::int64_t EventDelivery::pause_wake_at(std::int64_t until) {
  std::int64_t wake_at = std::min(until, stop_by_);
  if (drops_.count > 0) wake_at = std::min(wake_at, warnings_.next_line_at(clock_->steady_ms()));
  return wake_at;
}

EventDelivery::PauseEnd EventDelivery::pause_until(MutexLock& lock, std::int64_t until, bool was_stopping, Drops& due) {
  for (;;) {
    const std::int64_t now = clock_->steady_ms();
    if (now >= stop_by_) return PauseEnd::out_of_time;
    if (stopping_ && !was_stopping) return PauseEnd::stop_began;
    if (now >= until) return PauseEnd::elapsed;
    if ((due = take_due_drops(false)).count > 0) return PauseEnd::warning;
    // Cut short only when stop or a publish moves the time to look again; a signal does not end
    // the pause either.
    const std::int64_t wake_at = pause_wake_at(until);
    clock_->wait_until(lock.native(), wake_, wake_at, [this, until, wake_at, was_stopping]() VELMO_REQUIRES(mutex_) {
      return pause_wake_at(until) != wake_at || stopping_ != was_stopping;
    });
  }
}

EventDelivery::Outcome EventDelivery::out_of_time(std::string& cause) {
  // Why the task's stop gave the event up: its budget, and what the attempts before it met.
  cause = "task stopped before delivery";
  if (!last_failure_.empty()) cause += ", last attempt: " + last_failure_;
  return Outcome::out_of_time;
}

EventDelivery::Outcome EventDelivery::deliver(const std::string& body, std::string& cause) {
  const std::int64_t first = clock_->steady_ms();
  MutexLock lock(mutex_);
  // From the stop on, a receiver that is back must not wait out a pause that began while it was
  // down: the event is tried at once and the back-off starts again from its first pause.
  bool stop_seen = stopping_;
  unsigned failures = 0;
  for (int attempt = 1;; ++attempt) {
    if (successor_) return Outcome::handed_back;
    if (clock_->steady_ms() >= stop_by_) return out_of_time(cause);
    lock.unlock();
    AttemptResult result = client_->post(body, [this] { return budget_end(); });
    lock.lock();
    // An attempt cut short by stop's budget says nothing about the server.
    if (!result.delivered() && clock_->steady_ms() >= stop_by_) return out_of_time(cause);
    last_failure_ = result.failure;
    if (result.delivered()) return Outcome::delivered;
    const std::int64_t waited = clock_->steady_ms() - first;
    if (attempt >= 3 && waited >= settings_.give_up_after.count()) {
      cause = std::move(result.failure);
      return Outcome::given_up;
    }
    if (!stop_seen && stopping_) {
      stop_seen = true;
      failures = 0;
      continue;
    }
    std::int64_t pause = kRetryPause.pause_ms(failures++);
    // The last pause ends with the retry window, so the final attempt falls at its end.
    if (attempt >= 3) pause = std::min<std::int64_t>(pause, settings_.give_up_after.count() - waited);
    const std::int64_t until = clock_->steady_ms() + pause;
    const bool was_stopping = stopping_;
    PauseEnd end = PauseEnd::warning;
    for (Drops due; (end = pause_until(lock, until, was_stopping, due)) == PauseEnd::warning;) {
      lock.unlock();
      warn_dropped(due);
      lock.lock();
    }
    if (end == PauseEnd::out_of_time) return out_of_time(cause);
    if (end == PauseEnd::stop_began) {
      stop_seen = true;
      failures = 0;
    }
  }
}

void EventDelivery::run() {
  set_thread_name("sink");
  try {
    drain();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
}

void EventDelivery::fail(const char* what) noexcept {
  std::size_t lost = 0;
  {
    MutexLock lock(mutex_);
    failed_ = true;
    awaiting_ = false;
    lost = queue_.size() + (in_flight_ ? 1 : 0) + in_transit_;
    in_flight_ = false;
    in_transit_ = 0;
    queue_.clear();
    counts_.dropped_fault += lost;
  }
  report(LogLevel::error, "event: delivery thread failed", what, lost);
}

bool EventDelivery::may_go() const {
  // While it waits for the delivery it follows, it ends early only when nothing depends on it.
  if (awaiting_) return stopping_ && queue_.empty() && !successor_ && !follower_;
  return !queue_.empty() || stopping_;
}

std::int64_t EventDelivery::idle_wake_at() {
  std::int64_t wake_at = awaiting_ ? stop_by_ : kNever;
  if (drops_.count > 0) wake_at = std::min(wake_at, warnings_.next_line_at(clock_->steady_ms()));
  return wake_at;
}

EventDelivery::Work EventDelivery::wait_for_work(MutexLock& lock, Drops& due) {
  for (;;) {
    // The stop's budget ran out before the replaced task's delivery let go: what is here is
    // handed on or given up like anything else left at the budget's end.
    if (awaiting_ && clock_->steady_ms() >= stop_by_) awaiting_ = false;
    if (may_go()) {
      if (!queue_.empty()) return Work::event;
      awaiting_ = false;  // ending: nothing can be handed over to it any more
      return Work::end;
    }
    if ((due = take_due_drops(false)).count > 0) return Work::warning;
    const std::int64_t wake_at = idle_wake_at();
    auto woken = [this, wake_at]() VELMO_REQUIRES(mutex_) { return may_go() || idle_wake_at() != wake_at; };
    if (wake_at == kNever) {
      wake_.wait(lock.native(), woken);  // nothing timed to wait for
    } else {
      clock_->wait_until(lock.native(), wake_, wake_at, woken);
    }
  }
}

void EventDelivery::drain() {
  for (;;) {
    std::string body;
    {
      MutexLock lock(mutex_);
      Work work = Work::warning;
      for (Drops due; (work = wait_for_work(lock, due)) == Work::warning;) {
        lock.unlock();
        warn_dropped(due);
        lock.lock();
      }
      if (work == Work::end) {
        const Drops last = take_due_drops(true);
        lock.unlock();
        warn_dropped(last);
        return;
      }
      if (successor_) {
        // The whole queue moves on. Counted as queued until the successor has it.
        const std::shared_ptr<EventDelivery> next = successor_;
        std::deque<std::string> rest = std::exchange(queue_, {});
        const std::size_t count = rest.size();
        in_transit_ = count;
        lock.unlock();
        const bool taken = next->adopt(rest);
        lock.lock();
        in_transit_ = 0;
        if (taken) {
          counts_.handed_over += count;
        } else {
          // The successor is stopping itself: this delivery drains its own queue after all.
          queue_ = std::move(rest);
          successor_.reset();
        }
        continue;
      }
      body = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = true;
    }

    std::string cause;
    Outcome outcome = deliver(body, cause);
    Drops due;
    {
      MutexLock lock(mutex_);
      in_flight_ = false;
      // Handing over, a stop's budget cut short only the attempt: the event goes on in the successor.
      if (outcome == Outcome::out_of_time && successor_) outcome = Outcome::handed_back;
      switch (outcome) {
        case Outcome::delivered: ++counts_.delivered; break;
        case Outcome::handed_back: queue_.push_front(std::move(body)); break;
        case Outcome::given_up:
          ++counts_.dropped_gave_up;
          ++drops_.count;
          drops_.cause = std::move(cause);
          break;
        case Outcome::out_of_time:
          // stop's budget is spent: this event and all that wait behind it are given up together.
          counts_.dropped_at_stop += 1 + queue_.size();
          drops_.count += 1 + queue_.size();
          drops_.cause = std::move(cause);
          queue_.clear();
          break;
      }
      due = take_due_drops(outcome == Outcome::out_of_time);
    }
    warn_dropped(due);
    if (outcome == Outcome::out_of_time) return;
  }
}

}  // namespace velmo::ai
