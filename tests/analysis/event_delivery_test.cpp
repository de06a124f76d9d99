/*
 * Tests EventDelivery's delivery policy with a table of cases. Each case gives a scripted callback
 * server its answers and drives one or more sinks through steps on a shared manual clock. It then
 * compares the events of every attempt, the pauses the sinks waited, the dropped counts of the
 * warning lines and each sink's final counts. ScriptedServer stands behind every sink's
 * CallbackClient and can answer at once, hold an attempt until released, or stall it until its
 * cut-off passes. run starts each stop on a thread of its own, checks after every step that each
 * sink's counts add up, and checks at the end that no two attempts were ever open at once.
 */
#include "analysis/event_sink/event_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"

namespace velmo::ai {
namespace {

using namespace std::chrono_literals;

// Given to every sink as its callback address; the log checks of the cases expect it verbatim in
// the url field.
const char kServer[] = "http://hooks.test:8080";

// How the scripted server answers one attempt.
struct Answer {
  std::string failure;  // empty: delivered
  bool hold = false;    // answers only once the test releases it
  bool stall = false;   // never answers: the attempt ends when its cut-off passes
};
const Answer kOk{};
const Answer kFail{"status 500 Internal Server Error"};
const Answer kRefused{"connection refused"};
const Answer kHold{"", true};
const Answer kStall{"timed out after 5 s", false, true};

// A callback server behind the client interface, shared by the deliveries of one case: it answers
// the attempts in turn as scripted (the last answer over and over), and records the events posted
// and the most attempts open at once.
class ScriptedServer {
 public:
  // The clock is held by reference, so it must outlive the server; run creates it first.
  ScriptedServer(const test::ManualClock& clock, std::vector<Answer> answers)
      : clock_(clock), answers_(std::move(answers)) {}

  // The client of the delivery numbered `index`.
  std::unique_ptr<CallbackClient> client(std::size_t index) {
    std::lock_guard lock(mutex_);
    // Grows the wake flags so that this client's wake and wait_for_wake(index) can index them;
    // wait_for_wake on an index never handed out here would read past the end.
    woken_.resize(std::max(woken_.size(), index + 1));
    return std::make_unique<Client>(*this, index);
  }

  // The attempt number counts attempts across all sinks, so one script serves the whole case: with
  // {kHold, kOk} only the very first attempt holds and every later one succeeds.
  AttemptResult answer(const std::string& body, const std::function<std::int64_t()>& cut_off) {
    std::unique_lock lock(mutex_);
    const std::size_t index = posted_.size();
    // The body is read as a number, so events must be decimal text, as run publishes them; any
    // other body makes stoi throw.
    posted_.push_back(std::stoi(body));
    most_open_ = std::max(most_open_, ++open_);
    // Wakes wait_for_posts, whose count may now be reached.
    changed_.notify_all();
    const Answer& a = answers_.empty() ? kOk : answers_[std::min(index, answers_.size() - 1)];
    // Ends only once release has counted this attempt; an attempt posted after a release that
    // again draws a hold answer waits for another release.
    if (a.hold) changed_.wait(lock, [&] { return released_ > index; });
    // The cut-off is read afresh each round because the delivery may move it, as a stop does; the
    // wait returns early once it no longer equals `end`, and the loop retests against the new
    // value.
    while (a.stall && clock_.steady_ms() < cut_off()) {
      const std::int64_t end = cut_off();
      clock_.wait_until(lock, changed_, end, [&] { return cut_off() != end; });
    }
    // Closed under the same lock as the open count was raised, so most_open_ never sees a stale
    // count.
    --open_;
    return AttemptResult{a.failure};
  }

  // Answers every attempt held so far.
  void release() {
    std::lock_guard lock(mutex_);
    // Releases only attempts posted so far, by recording how many there are.
    released_ = posted_.size();
    changed_.notify_all();
  }
  bool wait_for_posts(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Bounded at 20 s so that a case which never makes the attempts fails instead of hanging.
    return changed_.wait_for(lock, 20s, [&] { return posted_.size() >= count; });
  }
  std::vector<int> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::size_t most_open() const {
    std::lock_guard lock(mutex_);
    return most_open_;
  }
  // Waits until the delivery's stop has begun: it wakes its client then.
  bool wait_for_wake(std::size_t index) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return woken_[index]; });
  }

 private:
  class Client final : public CallbackClient {
   public:
    Client(ScriptedServer& server, std::size_t index) : server_(server), index_(index) {}
    AttemptResult post(const std::string& body, const std::function<std::int64_t()>& cut_off) override {
      return server_.answer(body, cut_off);
    }
    // Called by the delivery when its stop begins; wait_for_wake reads this flag.
    void wake() override {
      std::lock_guard lock(server_.mutex_);
      server_.woken_[index_] = true;
      server_.changed_.notify_all();
    }

   private:
    ScriptedServer& server_;
    std::size_t index_;
  };

  const test::ManualClock& clock_;
  const std::vector<Answer> answers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> posted_;
  std::size_t open_ = 0;
  // The largest number of attempts open at once, across all sinks; run expects it to be one.
  std::size_t most_open_ = 0;
  // Attempts with a number below this are released.
  std::size_t released_ = 0;
  std::vector<bool> woken_;
};

// Steps name sinks by index into the case's sinks; `first` and `last` mean what each op says, and
// ops that name no sink act on sink 0.
enum class Op {
  publish,     // events `first` to `last` on `sink`
  posts,       // wait until `first` attempts have been made
  pass,        // wait for the next timed wait and move the clock to its end
  peek,        // wait for the next timed wait, leaving the clock
  release,     // answer the held attempts
  stop,        // stop `sink`, on a thread of its own
  stop_into,   // stop `sink` into sink `last`, on a thread of its own
  follow,      // `sink` follows sink `last`
  joined,      // wait for the stops, the clock standing still
  warned,      // wait until `first` warning lines have been written
  fail_clock,  // every wait on the clock throws from now on
  idle,        // wait until `sink` holds nothing
};

struct Step {
  Op op;
  int sink = 0;
  int first = 0;
  int last = 0;
};

// Without `last`, publishes the single event `first`.
Step publish(int sink, int first, int last = -1) { return {Op::publish, sink, first, last < 0 ? first : last}; }
Step posts(int count) { return {Op::posts, 0, count}; }
Step stop(int sink) { return {Op::stop, sink}; }
Step stop_into(int sink, int successor) { return {Op::stop_into, sink, 0, successor}; }
Step follow(int sink, int predecessor) { return {Op::follow, sink, 0, predecessor}; }
Step warned(int lines) { return {Op::warned, 0, lines}; }
const Step kPass{Op::pass}, kPeek{Op::peek}, kRelease{Op::release}, kJoined{Op::joined};

// Inclusive at both ends: range(0, 9) is ten events, and it is empty when first exceeds last.
std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int n = first; n <= last; ++n) out.push_back(n);
  return out;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Counts are compared as this text so that a mismatch prints every field of both sides.
std::string text_of(const EventDeliveryCounts& c) {
  return "published " + std::to_string(c.published) + ", delivered " + std::to_string(c.delivered) + ", queued " +
         std::to_string(c.queued) + ", handed over " + std::to_string(c.handed_over) + ", dropped: queue full " +
         std::to_string(c.dropped_queue_full) + ", gave up " + std::to_string(c.dropped_gave_up) + ", at stop " +
         std::to_string(c.dropped_at_stop) + ", fault " + std::to_string(c.dropped_fault);
}

// The number of entries in `counts` sets how many sinks the case runs; all share the same
// settings.
struct PolicyCase {
  std::string name;
  std::vector<Answer> answers;
  std::vector<Step> steps;
  std::vector<int> posted;                  // the events of every attempt, in order
  std::vector<std::int64_t> waits;          // of the pass and peek steps
  std::vector<long long> warnings;          // the dropped counts of the warning lines
  std::vector<EventDeliveryCounts> counts;  // of each sink, at the end
  std::string log_has = {};
  std::size_t max_queue = 64;
  std::chrono::milliseconds give_up_after = kEventGiveUpAfter;
};

void run(const PolicyCase& c) {
  test::LogCapture log;
  auto clock = std::make_shared<test::ManualClock>();
  ScriptedServer server(*clock, c.answers);
  std::vector<std::shared_ptr<EventDelivery>> sinks;
  // Sink i gets client i, so wait_for_wake(i) watches that sink's stop.
  for (std::size_t i = 0; i < c.counts.size(); ++i) {
    DeliverySettings settings{c.max_queue, {"cam-7", "stream-7"}, kServer, c.give_up_after};
    sinks.push_back(std::make_shared<EventDelivery>(server.client(i), settings, clock));
    sinks.back()->start();
  }
  std::vector<std::future<void>> stops;
  // A stop not done within 20 s is reported, and the clock is moved 600000 ms ahead so it can end;
  // get rethrows anything the stop threw.
  auto join = [&] {
    for (auto& s : stops) {
      if (s.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "a stop waited for the clock";
        clock->advance(600000);
      }
      s.get();
    }
    stops.clear();
  };
  // However the case ends, nothing is left waiting.
  const std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    server.release();
    if (!stops.empty()) clock->advance(600000);
  });
  std::vector<std::int64_t> waits;
  for (const Step& s : c.steps) {
    const std::shared_ptr<EventDelivery>& sink = sinks[static_cast<std::size_t>(s.sink)];
    switch (s.op) {
      case Op::publish:
        for (int n = s.first; n <= s.last; ++n) sink->publish(std::to_string(n));
        break;
      case Op::posts: ASSERT_TRUE(server.wait_for_posts(static_cast<std::size_t>(s.first))); break;
      case Op::pass:
      case Op::peek:
        // pass advances the clock by the recorded value, so the expected waits are pause lengths
        // in milliseconds.
        waits.push_back(clock->next_wait());
        ASSERT_GT(waits.back(), 0) << "no timed wait";
        if (s.op == Op::pass) clock->advance(waits.back());
        break;
      case Op::release: server.release(); break;
      case Op::stop:
      case Op::stop_into: {
        // For a plain stop `last` is 0, so `next` is sink 0 and goes unused.
        std::shared_ptr<EventDelivery> next = sinks[static_cast<std::size_t>(s.last)];
        const bool into = s.op == Op::stop_into;
        stops.push_back(
            std::async(std::launch::async, [sink, next, into] { into ? sink->stop_into(next) : sink->stop(); }));
        // Later steps must act on a stop already under way, as when a pass or release is meant to
        // end it; stop wakes its client first, so this wait marks that point.
        ASSERT_TRUE(server.wait_for_wake(static_cast<std::size_t>(s.sink))) << "the stop never began";
        break;
      }
      case Op::follow: sink->follow(*sinks[static_cast<std::size_t>(s.last)]); break;
      case Op::joined: join(); break;
      case Op::warned:
        ASSERT_TRUE(test::eventually([&] {
          return test::field_numbers(log.text(), "event: callback delivery failed", "dropped").size() ==
                 std::size_t(s.first);
        }));
        break;
      case Op::fail_clock: clock->fail = true; break;
      // Polls until the sink has nothing queued.
      case Op::idle: ASSERT_TRUE(test::eventually([&] { return sink->counts().queued == 0; })); break;
    }
    // Each published event must be in exactly one place: in the full-queue case, 4 published is 3
    // delivered plus 1 dropped, with none queued or handed over.
    for (const auto& each : sinks) {
      const EventDeliveryCounts n = each->counts();
      ASSERT_EQ(n.published, n.delivered + n.dropped() + n.queued + n.handed_over) << text_of(n);
    }
  }
  join();
  // Stops every sink again, including those already stopped, which the stop-twice case expects to
  // do nothing.
  for (const auto& each : sinks) each->stop();
  EXPECT_EQ(server.posted(), c.posted);
  // One server serves all sinks, so this also checks that a successor posts nothing while its
  // predecessor's attempt is open.
  EXPECT_EQ(server.most_open(), 1u) << "attempts open at once";
  EXPECT_EQ(waits, c.waits);
  const std::string err = log.text();
  // Each warning line contributes the number in its dropped field, in the order written.
  EXPECT_EQ(test::field_numbers(err, "event: callback delivery failed", "dropped"), c.warnings) << err;
  for (std::size_t i = 0; i < sinks.size(); ++i) EXPECT_EQ(text_of(sinks[i]->counts()), text_of(c.counts[i])) << i;
  EXPECT_THAT(err, ::testing::HasSubstr(c.log_has));
}

std::vector<PolicyCase> policy_cases() {
  // Four failures and then a success, so the fifth attempt delivers.
  const std::vector<Answer> fail_4 = {kFail, kFail, kFail, kFail, kOk};
  // Worked numbers: the default window pauses 250 + 500 + 1000 + 2000 + 4000 + 8000 + 4 × 10000 =
  // 55750 ms, so the last pause of 4250 ms ends at 60000 ms, and a one-second window cuts the
  // third pause to 1000 − 750 = 250 ms. In the first warning case, event 1 gives up at 750 ms and
  // events 2 and 3 at 1500 and 2250 ms; the last pause of 3500 ms ends at 5750 ms, 5000 ms after
  // the first line. With a queue of 64, event 0 is in flight and 70 are published behind it, so
  // events 1 to 6 drop.
  std::vector<PolicyCase> cases = {
      {"three quick attempts, then a doubling back-off until delivered",
       fail_4,
       {publish(0, 1), kPass, kPass, kPass, kPass, stop(0)},
       {1, 1, 1, 1, 1},
       {250, 500, 1000, 2000},
       {},
       {{.published = 1, .delivered = 1}}},
      {"events published while the receiver is down wait behind the first and arrive in order",
       {kOk, kRefused, kRefused, kRefused, kRefused, kOk},
       {publish(0, 0), posts(1), publish(0, 1, 5), kPass, kPass, kPass, kPass, stop(0)},
       {0, 1, 1, 1, 1, 1, 2, 3, 4, 5},
       {250, 500, 1000, 2000},
       {},
       {{.published = 6, .delivered = 6}}},
      {"three attempts: given up and reported at once, naming task, server and cause",
       {kFail},
       {publish(0, 1), kPass, kPass, warned(1), stop(0)},
       {1, 1, 1},
       {250, 500},
       {1},
       {{.published = 1, .dropped_gave_up = 1}},
       R"(task_id="cam-7" stream_id="stream-7" url="http://hooks.test:8080" )"
       R"(err="status 500 Internal Server Error" dropped="1")",
       64,
       0ms},
      {"a window of one second: the last pause is cut to end with it",
       {kFail},
       {publish(0, 1), kPass, kPass, kPass, warned(1)},
       {1, 1, 1, 1},
       {250, 500, 250},
       {1},
       {{.published = 1, .dropped_gave_up = 1}},
       "",
       64,
       1000ms},
      {"the default window: 60 s, doubling from one second up to ten",
       {kFail},
       {publish(0, 1), kPass, kPass, kPass, kPass, kPass, kPass, kPass, kPass, kPass, kPass, kPass, warned(1)},
       std::vector<int>(12, 1),
       {250, 500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000, 4250},
       {1},
       {{.published = 1, .dropped_gave_up = 1}}},
      {"drops in few warnings: the next line once the interval has passed",
       {kRefused},
       {publish(0, 1, 3), kPass, kPass, warned(1), kPass, kPass, kPass, kPass, kPass, warned(2)},
       {1, 1, 1, 2, 2, 2, 3, 3, 3},
       {250, 500, 250, 500, 250, 500, 5000 - 2 * 750},
       {1, 2},
       {{.published = 3, .dropped_gave_up = 3}},
       R"(err="connection refused" dropped="2")",
       64,
       0ms},
      {"drops in few warnings: the next line from stop when that comes first",
       {kRefused},
       {publish(0, 1, 3), kPass, kPass, warned(1), kPass, kPass, kPass, kPass, stop(0)},
       {1, 1, 1, 2, 2, 2, 3, 3, 3},
       {250, 500, 250, 500, 250, 500},
       {1, 2},
       {{.published = 3, .dropped_gave_up = 3}},
       "",
       64,
       0ms},
      {"a full queue drops the oldest without blocking publish",
       {kHold, kOk},
       {publish(0, 0), posts(1), publish(0, 1, 3), kRelease, stop(0)},
       {0, 2, 3},
       {},
       {1},
       {{.published = 4, .delivered = 3, .dropped_queue_full = 1}},
       R"(err="queue of 2 events full" dropped="1")",
       2},
      {"a full queue of 64: the six oldest of 70 dropped",
       {kHold, kOk},
       {publish(0, 0), posts(1), publish(0, 1, 70), kRelease, stop(0)},
       std::vector<int>{0} + range(7, 70),
       {},
       {6},
       {{.published = 71, .delivered = 65, .dropped_queue_full = 6}}},
      {"a queue of 64 just full drops nothing",
       {kHold, kOk},
       {publish(0, 0), posts(1), publish(0, 1, 64), kRelease, stop(0)},
       range(0, 64),
       {},
       {},
       {{.published = 65, .delivered = 65}}},
      {"stop delivers everything queued; a second stop and a publish after it do nothing",
       {kOk},
       {publish(0, 0, 9), stop(0), kJoined, stop(0), publish(0, 10)},
       range(0, 9),
       {},
       {},
       {{.published = 10, .delivered = 10}}},
      {"a stop ends within its budget when the receiver never answers",
       {kStall},
       {publish(0, 0, 9), posts(1), stop(0), kPass, kJoined},
       {0},
       {kEventSinkDrainBudget.count() - 100},
       {10},
       {{.published = 10, .dropped_at_stop = 10}},
       R"(err="task stopped before delivery" dropped="10")"},
      {"a stop ends the longest pause and delivers the queue at once",
       {kFail, kFail, kFail, kFail, kFail, kFail, kFail, kOk},
       {publish(0, 0, 9), kPass, kPass, kPass, kPass, kPass, kPass, kPeek, stop(0), kJoined},
       std::vector<int>(7, 0) + range(0, 9),
       {250, 500, 1000, 2000, 4000, 8000, 10000},
       {},
       {{.published = 10, .delivered = 10}}},
      {"stop into a successor hands the queue over, ahead of the successor's own",
       {kFail, kOk},
       {publish(0, 0, 4), kPeek, stop_into(0, 1), kJoined, publish(1, 5), stop(1)},
       {0, 0, 1, 2, 3, 4, 5},
       {250},
       {},
       {{.published = 5, .handed_over = 5}, {.published = 6, .delivered = 6}}},
      // The successor follows from before it has events; it has two before the hand-over.
      {"a replaced task's attempt in flight, then its queue, go before its successor's events",
       {kHold, kOk},
       {follow(1, 0), publish(0, 1), posts(1), publish(0, 2, 3), publish(1, 4, 5), stop_into(0, 1), kRelease, kJoined,
        stop(1)},
       {1, 2, 3, 4, 5},
       {},
       {},
       {{.published = 3, .delivered = 1, .handed_over = 2}, {.published = 4, .delivered = 4}}},
      {"a successor stopped (a DELETE) while its predecessor still delivers takes the hand-over in order",
       {kHold, kOk},
       {follow(1, 0), publish(0, 1), posts(1), publish(0, 2, 3), publish(1, 4), stop(1), stop_into(0, 1), kRelease,
        kJoined},
       {1, 2, 3, 4},
       {},
       {},
       {{.published = 3, .delivered = 1, .handed_over = 2}, {.published = 3, .delivered = 3}}},
      {"a thread that fails logs and counts what it loses, and what comes later",
       {kFail},
       {publish(0, 0, 2), posts(1), {Op::fail_clock}, {Op::idle}, publish(0, 3), stop(0)},
       {0},
       {},
       {1},
       {{.published = 4, .dropped_fault = 4}},
       R"(level=ERROR msg="event: delivery thread failed" task_id="cam-7" stream_id="stream-7" )"
       R"(url="http://hooks.test:8080" err="clock failed" dropped="3")"},
  };
  return cases;
}

// A failed ASSERT returns only from run, so the remaining cases still run; the trace names the
// failing case.
TEST(EventDeliveryTest, DeliversRetriesDropsAndHandsOverAsItsPolicySays) {
  for (const PolicyCase& c : policy_cases()) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
}  // namespace velmo::ai
