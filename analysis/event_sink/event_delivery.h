#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "analysis/event_sink/callback_client.h"
#include "analysis/event_sink/event_sink.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"
#include "foundation/mutex.h"

namespace velmo::ai {

// The most a stop takes, counted from the call: stopping a task (DELETE, PUT, shutdown) must not
// wait on a slow or dead callback server, whatever is still queued.
inline constexpr std::chrono::milliseconds kEventSinkDrainBudget{5000};

// How long one event is retried, counted from its first attempt, before it is given up: long
// enough that a receiver which restarts misses nothing.
inline constexpr std::chrono::milliseconds kEventGiveUpAfter{60000};

// The task whose events a sink delivers, as its warning lines name it.
struct EventSinkOwner {
  std::string task_id;
  std::string stream_id;
};

struct DeliverySettings {
  std::size_t max_queue = 64;  // at least 1
  EventSinkOwner owner;
  std::string server;  // names the callback server in warning lines (scheme and authority only)
  // At zero an event gets three attempts.
  std::chrono::milliseconds give_up_after = kEventGiveUpAfter;
};

// How one task's events reach its callback: one at a time, in order, from a thread of its own,
// through a CallbackClient that makes each attempt. An event that fails is retried (three quick
// attempts, then a capped back-off) and holds back the later ones until it is delivered or given
// up. publish never waits for the network; when the server falls behind, the oldest waiting events
// are given up so the newest get through. Every event given up is counted (counts()) and reported
// in a rate-limited warning that names the task and why the latest one was given up.
//
// A task replaced by a PUT hands what it still holds to the delivery of the task that replaced
// it, and that delivery posts nothing of its own until then: see follow() and stop_into().
// Everything timed (pauses, the retry window, the drain budget, the warning interval) runs on the
// clock handed in. Always owned by a shared_ptr, since the delivery it follows holds it too.
class EventDelivery : public std::enable_shared_from_this<EventDelivery> {
 public:
  // An empty clock is the system's.
  EventDelivery(std::unique_ptr<CallbackClient> client, DeliverySettings settings,
                std::shared_ptr<const Clock> clock = {});
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Starts the delivery thread; ServiceUnavailable when there is none to be had.
  void start();
  // `body` is the event as sent.
  void publish(std::string body);
  // Ends any pause and tries what is queued at once, in order, then ends the thread; returns within
  // kEventSinkDrainBudget, dropping (and counting) what is left by then. Later calls return at once.
  void stop();
  // Ends like stop(), except that the attempt under way is finished and what is left then moves to
  // `successor`, ahead of its own queue, unless the successor is stopping and no longer waiting
  // for this one.
  void stop_into(const std::shared_ptr<EventDelivery>& successor);
  // Before anything is published here: this delivery replaces `predecessor` and posts nothing
  // until it has handed over what it holds or has ended. Bounded: the predecessor ends within its
  // drain budget once stopped, and a stop of this one waits for it no longer than its own budget.
  void follow(EventDelivery& predecessor);
  // Callable from any thread at any time.
  EventDeliveryCounts counts() const;

 private:
  enum class Outcome { delivered, given_up, out_of_time, handed_back };
  // How a wait of the thread ended; `warning`: drops are due, to be reported with the lock let go.
  enum class PauseEnd { elapsed, stop_began, out_of_time, warning };
  enum class Work { event, end, warning };
  // Events given up since the last warning line, and why the latest one was.
  struct Drops {
    std::size_t count = 0;
    std::string cause;
  };
  static constexpr std::int64_t kNever = INT64_MAX;

  void finish(std::shared_ptr<EventDelivery> successor);
  // Takes a replaced delivery's undelivered events in front of its own; false when it cannot.
  bool adopt(std::deque<std::string>& events);
  // The replaced delivery this one follows is done with it.
  void release();

  void run();
  void drain();
  // Until there is an event to send or hand on, or the thread is to end; or until drops are due
  // to be reported (`due`).
  Work wait_for_work(MutexLock& lock, Drops& due) VELMO_REQUIRES(mutex_);
  bool may_go() const VELMO_REQUIRES(mutex_);
  std::int64_t idle_wake_at() VELMO_REQUIRES(mutex_);
  // With why it was given up (empty when delivered).
  Outcome deliver(const std::string& body, std::string& cause);
  Outcome out_of_time(std::string& cause) VELMO_REQUIRES(mutex_);
  // Waits until `until` (a signal does not cut it short); a stop that begins meanwhile (stopping_
  // was `was_stopping` when the pause began) ends it, and so do drops due to be reported (`due`).
  PauseEnd pause_until(MutexLock& lock, std::int64_t until, bool was_stopping, Drops& due) VELMO_REQUIRES(mutex_);
  // When a pause that ends at `until` must look again (a warning falls due, the stop budget ends).
  std::int64_t pause_wake_at(std::int64_t until) VELMO_REQUIRES(mutex_);
  // The end of the stop budget on the clock, or kNever before stop.
  std::int64_t budget_end() const VELMO_EXCLUDES(mutex_);
  // The thread failed: what it held is counted as lost, and so is everything published later.
  void fail(const char* what) noexcept;
  // A full queue pushes its oldest event out.
  void make_room(std::size_t room, bool name_last_failure) VELMO_REQUIRES(mutex_);
  // The drops to report now, a count of 0 when none is due.
  Drops take_due_drops(bool force) VELMO_REQUIRES(mutex_);
  void warn_dropped(const Drops& drops) noexcept;
  // A line naming the task and the server.
  void report(LogLevel level, const char* message, std::string_view cause, std::size_t dropped) noexcept;

  std::unique_ptr<CallbackClient> client_;  // the thread's; stop only wakes it
  const DeliverySettings settings_;
  const std::shared_ptr<const Clock> clock_;
  std::thread worker_;

  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_ VELMO_GUARDED_BY(mutex_);
  bool in_flight_ VELMO_GUARDED_BY(mutex_) = false;      // the thread holds an event taken from the queue
  std::size_t in_transit_ VELMO_GUARDED_BY(mutex_) = 0;  // on their way to the successor
  bool stopping_ VELMO_GUARDED_BY(mutex_) = false;
  std::int64_t stop_by_ VELMO_GUARDED_BY(mutex_) = kNever;
  bool failed_ VELMO_GUARDED_BY(mutex_) = false;                       // the thread ended on an exception
  bool awaiting_ VELMO_GUARDED_BY(mutex_) = false;                     // the delivery it follows has not let go yet
  bool finished_ VELMO_GUARDED_BY(mutex_) = false;                     // stopped and its thread ended
  std::shared_ptr<EventDelivery> successor_ VELMO_GUARDED_BY(mutex_);  // from stop_into
  std::shared_ptr<EventDelivery> follower_ VELMO_GUARDED_BY(mutex_);   // follows this one
  EventDeliveryCounts counts_ VELMO_GUARDED_BY(mutex_);                // its queued is filled in by counts()
  Drops drops_ VELMO_GUARDED_BY(mutex_);                               // since the last warning line
  LogThrottle warnings_ VELMO_GUARDED_BY(mutex_);
  std::string last_failure_ VELMO_GUARDED_BY(mutex_);  // of the latest attempt, empty after a delivery
};

}  // namespace velmo::ai
