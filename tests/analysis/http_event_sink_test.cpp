#include "analysis/event_sink/http_event_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/version.h"
#include "tests/support/http_receiver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"

namespace velmo::ai {
namespace {

using test::HttpReceiver;
using test::ReceivedRequest;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

Json event(int n) {
  // Built out of key order on purpose: the wire form must come out sorted.
  return Json{{"type", "intrusion"}, {"seq", n}, {"event_state", "started"}, {"area", "näher"}};
}

std::vector<std::string> bodies(const HttpReceiver& receiver) {
  std::vector<std::string> out;
  for (const auto& request : receiver.requests()) out.push_back(request.body);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const char kWarning[] = "level=WARN msg=\"event: callback delivery failed\"";

// The counts of the drop warnings in the log text, in order.
std::vector<int> dropped_counts(const std::string& err) {
  static const std::regex line(
      std::string(kWarning) +
      R"re( task_id="[^"]*" stream_id="[^"]*" url="[^"]*" err="(?:[^"\\]|\\.)*" dropped="(\d+)")re");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kThreeAttempts{0};  // give-up window: the first three attempts only
const EventSinkOwner kOwner{"cam-7", "stream-7"};       // named in every warning line

// Time that moves only when the test moves it, and that shows when the sink has begun a timed
// wait on it, so that a test moves time on only once the sink is waiting and no step races it.
// Once told to fail, a wait throws: a fault that cannot be made for real.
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

  // How far ahead of now the sink's next timed wait ends, once it waits; -1 when it never does.
  std::int64_t next_wait() const {
    std::int64_t ahead = -1;
    test::eventually([&] { return (ahead = latest_deadline_ - steady_ms()) > 0; }, 20s);
    return ahead > 0 ? ahead : -1;
  }

 private:
  test::ManualClock time_;
  mutable std::atomic<std::int64_t> latest_deadline_{0};
};

// Time that jumps to the end of every timed wait the sink begins: its pauses take no real time.
class SkippingClock final : public Clock {
 public:
  std::int64_t steady_ms() const override { return time_.steady_ms(); }
  std::int64_t wall_ms() const override { return time_.wall_ms(); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, std::int64_t deadline_ms,
                  const std::function<bool()>& done) const override {
    if (!done() && time_.steady_ms() < deadline_ms) time_.advance(deadline_ms - time_.steady_ms());
    return done();
  }

 private:
  mutable test::ManualClock time_;
};

// Moves the clock through one pause of `pause_ms`: a millisecond short of its end, attempt `next`
// (counted from 1) has not been made; at its end it is.
void pass_pause(WatchedClock& clock, const HttpReceiver& receiver, std::int64_t pause_ms, std::size_t next) {
  ASSERT_EQ(clock.next_wait(), pause_ms) << "before attempt " << next;
  clock.advance(pause_ms - 1);
  std::this_thread::sleep_for(30ms);  // time for an early attempt to show
  EXPECT_EQ(receiver.request_count(), next - 1) << "attempt " << next << " came early";
  clock.advance(1);
  ASSERT_TRUE(receiver.wait_for_requests(next, 20s)) << "attempt " << next;
}

struct BadConstruction {
  std::string url;
  std::size_t max_queue;
  std::string message;
};

TEST(HttpEventSinkTest, RefusesBadConstructionArguments) {
  const std::vector<BadConstruction> cases = {
      {"", 64, "invalid event callback configuration"},
      {"http://127.0.0.1:8080/hook", 0, "invalid event callback configuration"},
      {"127.0.0.1:8080/hook", 64, "event callback URL has no scheme"},
      {"http:/127.0.0.1/hook", 64, "event callback URL has no scheme"},
      {"https://127.0.0.1:8443/hook", 64, "event callback URL must use HTTP"},
      {"ftp://127.0.0.1/hook", 64, "event callback URL must use HTTP"},
      {"http://127.0.0.1:8080/hook\r\nX-Injected: 1", 64,
       "event callback URL must not contain spaces or control characters"},
      {"http://127.0.0.1:8080\r\n/hook", 64, "event callback URL must not contain spaces or control characters"},
      {"http://127.0.0.1:8080/a b", 64, "event callback URL must not contain spaces or control characters"},
      {"http://127.0.0.1:8080/a\tb", 64, "event callback URL must not contain spaces or control characters"},
      {"http://", 64, "event callback URL has an invalid host or port"},
      {"http:///v1/events", 64, "event callback URL has an invalid host or port"},
      {"http://:8080/hook", 64, "event callback URL has an invalid host or port"},
      {"http://127.0.0.1:/hook", 64, "event callback URL has an invalid host or port"},
      {"http://127.0.0.1:0/hook", 64, "event callback URL has an invalid host or port"},
      {"http://127.0.0.1:65536/hook", 64, "event callback URL has an invalid host or port"},
      {"http://127.0.0.1:80a/hook", 64, "event callback URL has an invalid host or port"},
      {"http://user@127.0.0.1/hook", 64, "event callback URL has an invalid host or port"},
      {"http://user:secret@127.0.0.1:8080/hook", 64, "event callback URL has an invalid host or port"},
      {"http://user:secret@127.0.0.1:8080?token=x", 64, "event callback URL has an invalid host or port"},
      {"http://[::1/hook", 64, "event callback URL has an invalid host or port"},
      {"http://[]:8080/hook", 64, "event callback URL has an invalid host or port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      HttpEventSink sink(c.url, c.max_queue);
      ADD_FAILURE() << "constructed";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(HttpEventSinkTest, AcceptsWellFormedUrls) {
  for (const std::string url :
       {"http://127.0.0.1", "HTTP://127.0.0.1:8080/", "http://localhost:65535/a?b=c", "http://[::1]:8080/hook",
        "http://camera-hub.example/x", "http://127.0.0.1:8080?token=x", "http://127.0.0.1:8080#frag"}) {
    SCOPED_TRACE(url);
    EXPECT_NO_THROW(HttpEventSink(url, 1));
  }
}

struct PathCase {
  std::string suffix;  // appended to "http://<host>:<port>"
  std::string target;  // the request target the receiver sees
};

TEST(HttpEventSinkTest, PostsToThePathOfTheUrl) {
  const std::vector<PathCase> cases = {
      {"", "/v1/events"},
      {"/", "/"},
      {"/v1/events", "/v1/events"},
      {"/hooks/cam-1", "/hooks/cam-1"},
      {"/hooks?token=a%20b&x=1", "/hooks?token=a%20b&x=1"},
      // A query without a path stays on the default path; a fragment never goes on the wire.
      {"?token=x", "/v1/events?token=x"},
      {"/p#frag", "/p"},
      {"/p?q=1#frag?x", "/p?q=1"},
      {"#frag", "/v1/events"},
      {"?token=x#frag", "/v1/events?token=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    HttpReceiver receiver;
    HttpEventSink sink(receiver.url(c.suffix), 64);
    sink.publish(event(1));
    sink.stop();
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(receiver.port()));
  }
}

TEST(HttpEventSinkTest, ResolvesHostNames) {
  HttpReceiver receiver;
  const std::string authority = "localhost:" + std::to_string(receiver.port());
  HttpEventSink sink("http://" + authority + "/cb", 64);
  sink.publish(event(1));
  sink.stop();
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/cb");
  EXPECT_EQ(requests[0].header("Host"), authority);
}

TEST(HttpEventSinkTest, DeliversEveryEventOnceInOrderAsCompactSortedJson) {
  HttpReceiver receiver;
  HttpEventSink sink(receiver.url("/v1/events"), 64);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    sink.publish(event(i));
    expected.push_back(dump_json(event(i)));
  }
  ASSERT_TRUE(receiver.wait_for_requests(20));
  sink.stop();
  EXPECT_EQ(bodies(receiver), expected);
  EXPECT_EQ(expected[3], "{\"area\":\"näher\",\"event_state\":\"started\",\"seq\":3,\"type\":\"intrusion\"}");

  const auto requests = receiver.requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceivedRequest& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(receiver.port()));
    // A fresh connection for every event.
    EXPECT_EQ(r.connection, i + 1);
    for (const auto& [name, value] : r.headers) {
      EXPECT_THAT((std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length", "Connection"}),
                  ::testing::Contains(name));
    }
    EXPECT_EQ(r.header("User-Agent"), std::string("velmo-ai/") + kVelmoVersion);
  }
}

struct StatusCase {
  std::string name;
  std::vector<Reply> replies;
  std::size_t attempts;
  std::string cause;  // named by the warning; empty: delivered, no warning
};

Reply status(int code) {
  Reply reply;
  reply.status = code;
  return reply;
}

Reply hang_up() {
  Reply reply;
  reply.hang_up = true;
  return reply;
}

Reply raw(std::string bytes) {
  Reply reply;
  reply.raw = std::move(bytes);
  return reply;
}

TEST(HttpEventSinkTest, OnlyA2xxFinalAnswerEndsTheAttemptsAndTheWarningNamesTaskAndCause) {
  const std::vector<StatusCase> cases = {
      {"200", {status(200)}, 1, ""},
      {"201", {status(201)}, 1, ""},
      {"204", {status(204)}, 1, ""},
      {"299", {status(299)}, 1, ""},
      // Interim answers come before the final one and decide nothing.
      {"100 then 200", {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, 1, ""},
      {"100 then 204", {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n")}, 1, ""},
      {"102, 103 then 200",
       {raw("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
       1,
       ""},
      // No reason phrase, with and without the space before it.
      {"200 without reason", {raw("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n")}, 1, ""},
      {"100 and 204 without reason", {raw("HTTP/1.1 100\r\n\r\nHTTP/1.1 204\r\n\r\n")}, 1, ""},
      {"200 with an empty reason", {raw("HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n")}, 1, ""},
      {"500", {status(500)}, 3, "status 500 Internal Server Error"},
      {"503", {status(503)}, 3, "status 503 Service Unavailable"},
      // Beast names the standard phrase that the server left out.
      {"404 without reason", {raw("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n")}, 3, "status 404 Not Found"},
      {"597 without reason", {raw("HTTP/1.1 597\r\nContent-Length: 0\r\n\r\n")}, 3, "status 597"},
      {"100 then 500", {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n")}, 3, "status 500 Oops"},
      {"300", {status(300)}, 3, "status 300 Multiple Choices"},
      // Redirects are not followed; the warning says where it pointed, without the query.
      {"307",
       {raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/moved?token=secret\r\n"
            "Content-Length: 0\r\n\r\n")},
       3,
       "status 307 Temporary Redirect, redirect to http://127.0.0.1:1/moved not followed"},
      {"not HTTP", {raw("SSH-2.0-OpenSSH\r\n\r\n")}, 3, "malformed answer: bad version"},
      {"500 then 204", {status(500), status(204)}, 2, ""},
      {"500, 502 then 200", {status(500), status(502), status(200)}, 3, ""},
      {"hang-up then 204", {hang_up(), status(204)}, 2, ""},
      {"hang-up", {hang_up()}, 3, "connection closed before the answer"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    receiver.reply_in_turn(c.replies);
    test::LogCapture log_capture;
    EventDeliveryCounts counts;
    {
      HttpEventSink sink(receiver.url("/v1/events"), 64, kOwner, kThreeAttempts, std::make_shared<SkippingClock>());
      sink.publish(event(7));
      sink.stop();
      counts = sink.counts();
    }
    const std::string err = log_capture.text();
    EXPECT_EQ(bodies(receiver), std::vector<std::string>(c.attempts, dump_json(event(7))));
    EXPECT_EQ(counts.published, 1u);
    EXPECT_EQ(counts.delivered, c.cause.empty() ? 1u : 0u);
    EXPECT_EQ(counts.dropped_gave_up, c.cause.empty() ? 0u : 1u);
    if (c.cause.empty()) {
      EXPECT_EQ(count_of(err, kWarning), 0u) << err;
      continue;
    }
    EXPECT_EQ(dropped_counts(err), std::vector<int>{1}) << err;
    EXPECT_THAT(err, HasSubstr("task_id=\"cam-7\" stream_id=\"stream-7\" url=\"" + receiver.url() + "\" err=\"" +
                               c.cause + "\" dropped=\"1\""));
    EXPECT_THAT(err, Not(HasSubstr("secret")));
  }
}

TEST(HttpEventSinkTest, RetriesQuicklyThreeTimesThenBacksOffUntilDelivered) {
  HttpReceiver receiver;
  receiver.reply_in_turn({status(500), status(503), status(503), status(503), status(204)});
  test::LogCapture log_capture;
  auto clock = std::make_shared<WatchedClock>();
  HttpEventSink sink(receiver.url("/v1/events"), 64, kOwner, kEventGiveUpAfter, clock);
  sink.publish(event(1));
  ASSERT_TRUE(receiver.wait_for_requests(1));
  std::size_t attempt = 2;
  for (const std::int64_t pause : {250, 500, 1000, 2000}) pass_pause(*clock, receiver, pause, attempt++);
  sink.stop();
  const std::string err = log_capture.text();
  EXPECT_EQ(bodies(receiver), std::vector<std::string>(5, dump_json(event(1))));
  EXPECT_EQ(count_of(err, kWarning), 0u) << err;
}

struct WindowCase {
  std::string name;
  std::chrono::milliseconds give_up_after;
  std::vector<std::int64_t> pauses;  // before the second attempt, the third, ...
};

TEST(HttpEventSinkTest, AnEventIsGivenUpWhenItsRetryWindowEndsWithAnAttemptAtItsEnd) {
  const std::vector<WindowCase> cases = {
      {"three attempts", kThreeAttempts, {250, 500}},
      // The last pause is cut so that the last attempt falls at the end of the window.
      {"one second", 1000ms, {250, 500, 250}},
      // Doubling from one second up to the cap of ten; 60 s in all.
      {"the default", kEventGiveUpAfter, {250, 500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000, 4250}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    receiver.reply_with(status(500));
    test::LogCapture log_capture;
    auto clock = std::make_shared<WatchedClock>();
    HttpEventSink sink(receiver.url("/v1/events"), 64, kOwner, c.give_up_after, clock);
    sink.publish(event(1));
    ASSERT_TRUE(receiver.wait_for_requests(1));
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      EXPECT_EQ(count_of(log_capture.text(), kWarning), 0u) << "given up before attempt " << i + 2;
      pass_pause(*clock, receiver, c.pauses[i], i + 2);
    }
    // The first give-up of a sink is reported at once, without the clock moving on.
    EXPECT_TRUE(test::eventually([&] { return count_of(log_capture.text(), kWarning) == 1; }));
    sink.stop();
    const std::string err = log_capture.text();
    EXPECT_EQ(receiver.request_count(), c.pauses.size() + 1);
    EXPECT_EQ(dropped_counts(err), std::vector<int>{1}) << err;
    EXPECT_THAT(err, HasSubstr("err=\"status 500 Internal Server Error\""));
  }
}

TEST(HttpEventSinkTest, GivesUpOnARefusedConnectionAndCountsTheDropsInFewWarnings) {
  int port = 0;
  {
    HttpReceiver gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The second line comes when the warning interval has passed, or from stop when that is first.
  for (const bool interval_passes : {true, false}) {
    SCOPED_TRACE(interval_passes ? "the interval passes" : "stop comes first");
    test::LogCapture log_capture;
    auto clock = std::make_shared<WatchedClock>();
    HttpEventSink sink(base + "/hooks/cam?token=secret", 64, kOwner, kThreeAttempts, clock);
    for (int i = 0; i < 3; ++i) sink.publish(event(i));
    // Each event: three attempts, 250 and 500 ms apart. The first give-up is reported at once (at
    // 750 ms); the next two come within the interval and wait for the next line.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(clock->next_wait(), 250);
      clock->advance(250);
      ASSERT_EQ(clock->next_wait(), 500);
      clock->advance(500);
      if (i == 0) {
        ASSERT_TRUE(test::eventually([&] { return dropped_counts(log_capture.text()).size() == 1; }));
      }
    }
    if (interval_passes) {
      // Idle now, the sink waits for the interval that began with the first line.
      ASSERT_EQ(clock->next_wait(), 750 + 5000 - 3 * 750);
      clock->advance(750 + 5000 - 3 * 750 - 1);
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(dropped_counts(log_capture.text()).size(), 1u) << "warned within the interval";
      clock->advance(1);
      EXPECT_TRUE(test::eventually([&] { return dropped_counts(log_capture.text()).size() == 2; }));
    }
    sink.stop();
    const std::string err = log_capture.text();
    EXPECT_EQ(dropped_counts(err), (std::vector<int>{1, 2})) << err;
    EXPECT_EQ(count_of(err, "url=\"" + base + "\" err=\"connection refused\""), 2u) << err;
    EXPECT_THAT(err, Not(HasSubstr("secret")));
  }
}

TEST(HttpEventSinkTest, AStalledReceiverTimesOutAndTheEventIsRetried) {
  HttpReceiver receiver;
  Reply stall;
  stall.hold = true;  // never answered while the test runs
  receiver.reply_in_turn({stall, status(204)});
  test::LogCapture log_capture;
  auto clock = std::make_shared<WatchedClock>();
  HttpEventSink sink(receiver.url("/v1/events"), 64, kOwner, kEventGiveUpAfter, clock);
  sink.publish(event(1));
  sink.publish(event(2));
  ASSERT_TRUE(test::eventually([&] { return receiver.held_count() == 1; }));
  // The attempt's own five-second deadline, on the sink's clock, ends the first attempt.
  clock->advance(4999);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(receiver.request_count(), 1u) << "the attempt ended early";
  clock->advance(1);
  pass_pause(*clock, receiver, 250, 2);
  ASSERT_TRUE(receiver.wait_for_requests(3));
  sink.stop();
  const std::string err = log_capture.text();

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, dump_json(event(1)));
  EXPECT_EQ(requests[1].body, dump_json(event(1)));
  EXPECT_EQ(requests[2].body, dump_json(event(2)));
  EXPECT_NE(requests[0].connection, requests[1].connection);
  // The first attempt was never answered, so only the client's own time-out can have ended it.
  EXPECT_EQ(receiver.held_count(), 1u);
  EXPECT_EQ(count_of(err, kWarning), 0u) << err;
}

TEST(HttpEventSinkTest, AnAnswerWithALargeBodyCountsOnce) {
  HttpReceiver receiver;
  Reply big;
  big.status = 200;
  big.body = std::string(12 * 1024 * 1024, 'x');
  receiver.reply_with(big);
  HttpEventSink sink(receiver.url("/v1/events"), 64);
  sink.publish(event(1));
  sink.stop();
  EXPECT_EQ(receiver.request_count(), 1u);
}

struct OverflowCase {
  std::size_t max_queue;
  int published_while_busy;
};

TEST(HttpEventSinkTest, AFullQueueDropsTheOldestWithoutBlockingPublish) {
  for (const OverflowCase c : {OverflowCase{2, 3}, OverflowCase{64, 70}, OverflowCase{64, 64}}) {
    SCOPED_TRACE("max_queue " + std::to_string(c.max_queue) + ", " + std::to_string(c.published_while_busy));
    HttpReceiver receiver;
    // The first event keeps the worker busy until released; everything after it waits in the queue.
    receiver.reply_by([](const ReceivedRequest&, std::size_t index) {
      Reply reply;
      reply.hold = index == 0;
      return reply;
    });
    test::LogCapture log_capture;
    HttpEventSink sink(receiver.url("/v1/events"), c.max_queue);
    sink.publish(event(0));
    ASSERT_TRUE(receiver.wait_for_requests(1));
    for (int i = 1; i <= c.published_while_busy; ++i) sink.publish(event(i));
    ASSERT_TRUE(test::eventually([&] { return receiver.held_count() == 1; }));
    const EventDeliveryCounts busy = sink.counts();
    receiver.release();
    sink.stop();
    const EventDeliveryCounts done = sink.counts();
    const std::string err = log_capture.text();
    const int overflowed = c.published_while_busy - static_cast<int>(c.max_queue);
    EXPECT_EQ(dropped_counts(err), overflowed > 0 ? std::vector<int>{overflowed} : std::vector<int>{}) << err;
    // The one in delivery counts as queued, beside those waiting.
    EXPECT_EQ(busy.queued, std::min<std::size_t>(c.published_while_busy, c.max_queue) + 1);
    EXPECT_EQ(done.dropped_queue_full, static_cast<std::uint64_t>(std::max(overflowed, 0)));
    for (const auto& n : {busy, done}) EXPECT_EQ(n.published, n.delivered + n.dropped() + n.queued);

    std::vector<std::string> expected{dump_json(event(0))};
    const int first_kept = c.published_while_busy - static_cast<int>(c.max_queue) + 1;
    for (int i = std::max(first_kept, 1); i <= c.published_while_busy; ++i) expected.push_back(dump_json(event(i)));
    EXPECT_EQ(bodies(receiver), expected);
    EXPECT_EQ(expected.size(), std::min<std::size_t>(c.published_while_busy, c.max_queue) + 1);
  }
}

TEST(HttpEventSinkTest, StopDeliversEverythingQueuedBeforeItReturns) {
  HttpReceiver receiver;
  Reply slow;
  slow.delay = std::chrono::milliseconds(30);
  receiver.reply_with(slow);
  HttpEventSink sink(receiver.url("/v1/events"), 64);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    sink.publish(event(i));
    expected.push_back(dump_json(event(i)));
  }
  sink.stop();
  EXPECT_EQ(bodies(receiver), expected);
}

TEST(HttpEventSinkTest, StopTwiceAndPublishAfterStopAreHarmless) {
  HttpReceiver receiver;
  HttpEventSink sink(receiver.url("/v1/events"), 64);
  sink.publish(event(1));
  sink.stop();
  sink.stop();
  EXPECT_NO_THROW(sink.publish(event(2)));
  sink.stop();
  // The worker has been joined, so nothing published after stop can ever be sent.
  EXPECT_EQ(bodies(receiver), std::vector<std::string>{dump_json(event(1))});
}

TEST(HttpEventSinkTest, DestroyingASinkDrainsItLikeStop) {
  HttpReceiver receiver;
  {
    std::unique_ptr<EventSink> sink = std::make_unique<HttpEventSink>(receiver.url(), 64);
    sink->publish(event(1));
    sink->publish(event(2));
  }
  EXPECT_EQ(bodies(receiver), (std::vector<std::string>{dump_json(event(1)), dump_json(event(2))}));
}

struct StallCase {
  std::string name;
  Reply reply;
  int dropped;  // all ten when the first is never answered; the other nine when its status came
};

std::vector<StallCase> stall_cases() {
  Reply never;
  never.hold = true;
  Reply trickling;
  trickling.status = 200;
  trickling.trickle = std::chrono::milliseconds(100);
  return {StallCase{"never answers", never, 10}, StallCase{"streams its body", trickling, 9}};
}

// Stops `sink` while the clock moves on in steps for as long as stop runs; returns how far it moved.
std::int64_t stop_on_a_moving_clock(WatchedClock& clock, HttpEventSink& sink) {
  const std::int64_t began = clock.steady_ms();
  std::atomic<bool> stopped{false};
  std::thread mover([&] {
    while (!stopped) {
      std::this_thread::sleep_for(20ms);
      if (!stopped && clock.steady_ms() - began < 120000) clock.advance(100);
    }
  });
  sink.stop();
  stopped = true;
  mover.join();
  return clock.steady_ms() - began;
}

TEST(HttpEventSinkTest, StopEndsWhenTheDrainBudgetHasPassedWhateverTheReceiverDoes) {
  for (const StallCase& c : stall_cases()) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    receiver.reply_with(c.reply);
    test::LogCapture log_capture;
    auto clock = std::make_shared<WatchedClock>();
    auto sink = std::make_unique<HttpEventSink>(receiver.url("/v1/events"), 64, kOwner, kEventGiveUpAfter, clock);
    for (int i = 0; i < 10; ++i) sink->publish(event(i));
    ASSERT_TRUE(receiver.wait_for_requests(1));

    const std::int64_t took = stop_on_a_moving_clock(*clock, *sink);
    const EventDeliveryCounts counts = sink->counts();
    sink.reset();
    const std::string err = log_capture.text();
    // Never before the budget (less the little stop keeps for its own wrap-up); the upper bound is
    // loose, for the step the mover may take before stop reads the clock.
    EXPECT_GE(took, (kEventSinkDrainBudget - 100ms).count());
    EXPECT_LE(took, (kEventSinkDrainBudget + 1s).count());
    EXPECT_EQ(receiver.request_count(), 1u);
    // What stop had to leave is not lost silently.
    EXPECT_EQ(dropped_counts(err), std::vector<int>{c.dropped}) << err;
    EXPECT_EQ(counts.dropped_at_stop, static_cast<std::uint64_t>(c.dropped));
    EXPECT_EQ(counts.delivered + counts.dropped(), 10u);
  }
}

// A DNS server that never answers, for as long as the test holds it.
std::atomic<bool> g_lookup_entered{false};
std::atomic<bool> g_lookup_released{false};

TEST(HttpEventSinkTest, AHostLookupThatNeverEndsHoldsNeitherTheAttemptsNorTheStop) {
  HttpReceiver receiver;
  g_lookup_released = false;
  event_sink_lookup_hook = [] {
    g_lookup_entered = true;
    while (!g_lookup_released) std::this_thread::sleep_for(2ms);
  };
  auto clock = std::make_shared<WatchedClock>();
  auto sink = std::make_unique<HttpEventSink>("http://localhost:" + std::to_string(receiver.port()) + "/v1/events", 64,
                                              kOwner, kEventGiveUpAfter, clock);
  sink->publish(event(1));
  ASSERT_TRUE(test::eventually([] { return g_lookup_entered.load(); }));

  const std::int64_t took = stop_on_a_moving_clock(*clock, *sink);
  const EventDeliveryCounts counts = sink->counts();
  sink.reset();
  g_lookup_released = true;
  event_sink_lookup_hook = nullptr;
  EXPECT_LE(took, (kEventSinkDrainBudget + 1s).count());
  EXPECT_EQ(receiver.request_count(), 0u);
  EXPECT_EQ(counts.dropped_at_stop, 1u);
  // The lookups left behind end once the server answers, touching nothing of the sink.
  std::this_thread::sleep_for(50ms);
}

TEST(HttpEventSinkTest, OnTheSystemClockStopEndsSoonAfterTheDrainBudget) {
  const StallCase c = stall_cases().front();
  HttpReceiver receiver;
  receiver.reply_with(c.reply);
  test::LogCapture log_capture;
  RealClock::duration took{};
  {
    HttpEventSink sink(receiver.url("/v1/events"), 64);
    for (int i = 0; i < 10; ++i) sink.publish(event(i));
    ASSERT_TRUE(receiver.wait_for_requests(1));
    const auto started = RealClock::now();
    sink.stop();
    took = RealClock::now() - started;
  }
  const std::string err = log_capture.text();
  // Loose: a sanitizer's build may run several times slower.
  EXPECT_LT(took, 3 * kEventSinkDrainBudget);
  EXPECT_EQ(dropped_counts(err), std::vector<int>{c.dropped}) << err;
}

TEST(HttpEventSinkTest, EventsSentWhileTheReceiverRestartsAllArriveInOrder) {
  auto receiver = std::make_unique<HttpReceiver>();
  const int port = receiver->port();
  test::LogCapture log_capture;
  auto clock = std::make_shared<WatchedClock>();
  HttpEventSink sink(receiver->url("/v1/events"), 64, kOwner, kEventGiveUpAfter, clock);
  sink.publish(event(0));
  ASSERT_TRUE(receiver->wait_for_requests(1));

  receiver.reset();  // refused until it comes back
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) {
    sink.publish(event(i));
    expected.push_back(dump_json(event(i)));
  }
  for (const std::int64_t pause : {250, 500, 1000}) {
    ASSERT_EQ(clock->next_wait(), pause);
    clock->advance(pause);
  }
  ASSERT_EQ(clock->next_wait(), 2000);
  receiver = std::make_unique<HttpReceiver>(port);
  clock->advance(2000);

  ASSERT_TRUE(receiver->wait_for_requests(5));
  sink.stop();
  const std::string err = log_capture.text();
  EXPECT_EQ(bodies(*receiver), expected);
  EXPECT_EQ(count_of(err, kWarning), 0u) << err;
}

// The receiver failed long enough for the next pause to be the longest; it is back when the task
// stops. The stop ends the pause: everything queued is delivered at once, the clock standing still.
TEST(HttpEventSinkTest, AStopEndsTheBackOffAndDeliversTheQueueAtOnce) {
  HttpReceiver receiver;
  std::atomic<bool> down{true};
  receiver.reply_by([&](const ReceivedRequest&, std::size_t) { return status(down ? 503 : 204); });
  auto clock = std::make_shared<WatchedClock>();
  HttpEventSink sink(receiver.url("/v1/events"), 64, kOwner, kEventGiveUpAfter, clock);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    sink.publish(event(i));
    expected.push_back(dump_json(event(i)));
  }
  ASSERT_TRUE(receiver.wait_for_requests(1));
  std::size_t attempt = 2;
  for (const std::int64_t pause : {250, 500, 1000, 2000, 4000, 8000}) pass_pause(*clock, receiver, pause, attempt++);
  ASSERT_EQ(clock->next_wait(), 10000);
  const std::size_t failed = receiver.request_count();
  down = false;

  auto stopped = std::async(std::launch::async, [&] { sink.stop(); });
  const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
  if (!in_time) clock->advance(60000);  // frees a stop that waits out the pause
  stopped.get();
  EXPECT_TRUE(in_time) << "stop waited for the clock";
  const auto all = bodies(receiver);
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(failed), all.end()), expected);
  EXPECT_EQ(sink.counts().delivered, 10u);
}

// A task replaced while its receiver is down: its queue goes on in the sink of the new task,
// which posts to the same URL, ahead of the new task's own events and without waiting for a pause.
TEST(HttpEventSinkTest, StopIntoASinkOfTheSameUrlHandsTheQueueOverInOrder) {
  HttpReceiver receiver;
  std::atomic<bool> down{true};
  receiver.reply_by([&](const ReceivedRequest&, std::size_t) { return status(down ? 503 : 204); });
  auto clock = std::make_shared<WatchedClock>();
  HttpEventSink old(receiver.url("/hook"), 64, kOwner, kEventGiveUpAfter, clock);
  for (int i = 0; i < 5; ++i) old.publish(event(i));
  ASSERT_TRUE(receiver.wait_for_requests(1));
  ASSERT_EQ(clock->next_wait(), 250);
  HttpEventSink next(receiver.url("/hook"), 64, kOwner, kEventGiveUpAfter, clock);
  down = false;
  old.stop_into(next);
  next.publish(event(5));
  ASSERT_TRUE(receiver.wait_for_requests(7));
  next.stop();
  std::vector<std::string> expected{dump_json(event(0))};
  for (int i = 0; i < 6; ++i) expected.push_back(dump_json(event(i)));
  EXPECT_EQ(bodies(receiver), expected);
  EXPECT_EQ(old.counts().handed_over, 5u);
  EXPECT_EQ(next.counts().delivered, 6u);
  EXPECT_EQ(next.counts().published, 6u);
}

TEST(HttpEventSinkTest, AWorkerThatFailsLogsAndCountsWhatItLoses) {
  HttpReceiver receiver;
  receiver.reply_with(status(503));
  test::LogCapture log_capture;
  auto clock = std::make_shared<WatchedClock>();
  HttpEventSink sink(receiver.url("/v1/events"), 64, kOwner, kEventGiveUpAfter, clock);
  for (int i = 0; i < 3; ++i) sink.publish(event(i));
  ASSERT_TRUE(receiver.wait_for_requests(1));
  clock->fail = true;  // the worker is in its pause before the second attempt
  ASSERT_TRUE(test::eventually([&] { return sink.counts().dropped_fault == 3; }));
  sink.publish(event(3));
  sink.stop();
  const std::string err = log_capture.text();
  EXPECT_THAT(err,
              HasSubstr("level=ERROR msg=\"event: delivery thread failed\" task_id=\"cam-7\" stream_id=\"stream-7\" "
                        "url=\"" +
                        receiver.url() + "\" err=\"clock failed\" dropped=\"3\""));
  // What came after is counted and reported too.
  EXPECT_EQ(dropped_counts(err), std::vector<int>{1}) << err;
  EXPECT_EQ(sink.counts().dropped_fault, sink.counts().published);
}

}  // namespace
}  // namespace velmo::ai
