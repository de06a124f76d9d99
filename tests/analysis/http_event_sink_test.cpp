#include "analysis/event_sink/http_event_sink.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/event_sink/host_resolver.h"
#include "analysis/event_sink/http_callback_client.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/url.h"
#include "foundation/version.h"
#include "tests/support/http_receiver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"

namespace velmo::ai {
namespace {

using test::HttpReceiver;
using test::ReceivedRequest;
using test::Reply;

Json event(int n) {
  // Built out of key order on purpose: the wire form must come out sorted.
  return Json{{"type", "intrusion"}, {"seq", n}, {"event_state", "started"}, {"area", "näher"}};
}

std::vector<std::string> bodies(const HttpReceiver& receiver) {
  std::vector<std::string> out;
  for (const auto& request : receiver.requests()) out.push_back(request.body);
  return out;
}

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;
const EventSinkOwner kOwner{"cam-7", "stream-7"};
const auto kNoCutOff = [] { return INT64_MAX; };

// Time that jumps to the end of every timed wait begun on it: waits take no real time.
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

HttpTarget target(const std::string& url) { return parse_http_url(url, "/v1/events", "event callback URL"); }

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

struct ClientCase {
  std::string name;
  std::vector<Reply> replies;         // none: nothing listens
  std::vector<std::string> failures;  // of each attempt in turn; empty: delivered
};

Reply big_body() {
  Reply reply = status(200);
  reply.body = std::string(12 * 1024 * 1024, 'x');
  return reply;
}

TEST(HttpCallbackClientTest, OnlyA2xxFinalAnswerDeliversAndAFailureSaysWhy) {
  const std::vector<ClientCase> cases = {
      {"200", {status(200)}, {""}},
      {"201", {status(201)}, {""}},
      {"204", {status(204)}, {""}},
      {"299", {status(299)}, {""}},
      // Interim answers come before the final one and decide nothing.
      {"100 then 200", {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, {""}},
      {"100 then 204", {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n")}, {""}},
      {"102, 103 then 200",
       {raw("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
       {""}},
      // No reason phrase, with and without the space before it.
      {"200 without reason", {raw("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n")}, {""}},
      {"100 and 204 without reason", {raw("HTTP/1.1 100\r\n\r\nHTTP/1.1 204\r\n\r\n")}, {""}},
      {"200 with an empty reason", {raw("HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n")}, {""}},
      {"500", {status(500)}, {"status 500 Internal Server Error"}},
      {"503", {status(503)}, {"status 503 Service Unavailable"}},
      // Beast names the standard phrase that the server left out.
      {"404 without reason", {raw("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n")}, {"status 404 Not Found"}},
      {"597 without reason", {raw("HTTP/1.1 597\r\nContent-Length: 0\r\n\r\n")}, {"status 597"}},
      {"100 then 500", {raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n")}, {"status 500 Oops"}},
      {"300", {status(300)}, {"status 300 Multiple Choices"}},
      // Redirects are not followed; the failure says where it pointed, without the query.
      {"307",
       {raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/moved?token=secret\r\n"
            "Content-Length: 0\r\n\r\n")},
       {"status 307 Temporary Redirect, redirect to http://127.0.0.1:1/moved not followed"}},
      {"not HTTP", {raw("SSH-2.0-OpenSSH\r\n\r\n")}, {"malformed answer: bad version"}},
      {"500 then 204", {status(500), status(204)}, {"status 500 Internal Server Error", ""}},
      {"500, 502 then 200",
       {status(500), status(502), status(200)},
       {"status 500 Internal Server Error", "status 502 Bad Gateway", ""}},
      {"hang-up then 204", {hang_up(), status(204)}, {"connection closed before the answer", ""}},
      {"hang-up", {hang_up()}, {"connection closed before the answer"}},
      {"200 with a body of 12 MiB", {big_body()}, {""}},
      {"nothing listening", {}, {"connection refused"}},
  };

  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    receiver.reply_in_turn(c.replies);
    if (c.replies.empty()) receiver.stop();
    HttpCallbackClient client(target(receiver.url("/v1/events")));
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < c.failures.size(); ++i) failures.push_back(client.post("{}", kNoCutOff).failure);
    EXPECT_EQ(failures, c.failures);
    if (!c.replies.empty()) {
      EXPECT_EQ(receiver.request_count(), c.failures.size());
    }
  }
}

struct DeadlineCase {
  std::string name;
  Reply reply;
  std::int64_t cut_off_after;  // -1: none
  std::int64_t ends_after;
  std::string failure;
};

TEST(HttpCallbackClientTest, AnAttemptEndsAtItsOwnLimitOrAtTheCutOffOnItsClock) {
  Reply never;
  never.hold = true;
  Reply trickling = status(200);
  trickling.trickle = 100ms;
  // A body that never ends comes after a 2xx status: the event was taken all the same.
  const std::vector<DeadlineCase> cases = {
      {"never answered: the attempt's own limit", never, -1, 5000, "timed out after 5 s"},
      {"a body that never ends: delivered at the limit", trickling, -1, 5000, ""},
      {"never answered: a stop's cut-off comes first", never, 1200, 1200, "timed out after 5 s"},
      {"a body that never ends, cut off", trickling, 1200, 1200, ""},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver;
    receiver.reply_with(c.reply);
    auto clock = std::make_shared<test::ManualClock>();
    HttpCallbackClient client(target(receiver.url()), clock);
    const std::int64_t start = clock->steady_ms();
    auto result = std::async(std::launch::async, [&] {
      return client.post("{}", [&] { return c.cut_off_after < 0 ? INT64_MAX : start + c.cut_off_after; }).failure;
    });
    ASSERT_TRUE(receiver.wait_for_requests(1));
    clock->advance(c.ends_after - 1);
    EXPECT_EQ(result.wait_for(30ms), std::future_status::timeout) << "ended early";
    clock->advance(1);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.failure);
  }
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

TEST(HttpEventSinkTest, OnTheSystemClockStopEndsSoonAfterTheDrainBudget) {
  HttpReceiver receiver;
  Reply never;
  never.hold = true;
  receiver.reply_with(never);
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
  EXPECT_EQ(test::field_numbers(err, "event: callback delivery failed", "dropped"), std::vector<long long>{10}) << err;
}

// A DNS server that never answers, while this lives; the lookups left behind end after it.
class UnansweredLookups {
 public:
  UnansweredLookups() {
    entered = 0;
    released = false;
    event_sink_lookup_hook = [] {
      ++entered;
      while (!released) std::this_thread::sleep_for(2ms);
    };
  }
  ~UnansweredLookups() {
    released = true;
    event_sink_lookup_hook = nullptr;
    EXPECT_TRUE(test::eventually([] { return HostResolver::shared().threads() == 0; })) << "lookups left running";
  }
  static inline std::atomic<int> entered{0};
  static inline std::atomic<bool> released{false};
};

// Stops `sink` while the clock moves on in steps for as long as stop runs; returns how far it moved.
std::int64_t stop_on_a_moving_clock(test::ManualClock& clock, HttpEventSink& sink) {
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

TEST(HttpEventSinkTest, AHostLookupThatNeverEndsHoldsNeitherTheAttemptsNorTheStop) {
  HttpReceiver receiver;
  UnansweredLookups dns;
  auto clock = std::make_shared<test::ManualClock>();
  auto sink = std::make_unique<HttpEventSink>("http://localhost:" + std::to_string(receiver.port()) + "/v1/events", 64,
                                              kOwner, kEventGiveUpAfter, clock);
  sink->publish(event(1));
  ASSERT_TRUE(test::eventually([] { return UnansweredLookups::entered > 0; }));

  const std::int64_t took = stop_on_a_moving_clock(*clock, *sink);
  const EventDeliveryCounts counts = sink->counts();
  sink.reset();
  EXPECT_LE(took, (kEventSinkDrainBudget + 1s).count());
  EXPECT_EQ(receiver.request_count(), 0u);
  EXPECT_EQ(counts.dropped_at_stop, 1u);
}

// One lookup per host and port, shared; a few at most in the process; and a lookup that outlives
// the connect limit is named for what it is.
TEST(HttpCallbackClientTest, HostLookupsAreSharedBoundedAndNamedWhenTheyTimeOut) {
  ASSERT_TRUE(test::eventually([] { return HostResolver::shared().threads() == 0; }));
  UnansweredLookups dns;
  auto clock = std::make_shared<test::ManualClock>();
  auto client_of = [&](int port) {
    return std::make_unique<HttpCallbackClient>(target("http://localhost:" + std::to_string(port)), clock);
  };
  // Two attempts to the first host, one to each of three more: four lookups.
  std::vector<std::unique_ptr<HttpCallbackClient>> clients;
  for (const int port : {1, 1, 2, 3, 4}) clients.push_back(client_of(port));
  std::vector<std::future<std::string>> attempts;
  for (auto& client : clients) {
    attempts.push_back(std::async(std::launch::async, [&client] { return client->post("{}", kNoCutOff).failure; }));
  }
  ASSERT_TRUE(test::eventually([] { return UnansweredLookups::entered == 4; }));
  EXPECT_EQ(HostResolver::shared().threads(), 4u);
  EXPECT_EQ(client_of(5)->post("{}", kNoCutOff).failure,
            "callback host name lookup not started: 4 lookups of other hosts still pending");

  clock->advance(std::chrono::milliseconds(kCallbackConnectTimeout).count() - 1);
  std::this_thread::sleep_for(30ms);
  for (auto& attempt : attempts) EXPECT_EQ(attempt.wait_for(0s), std::future_status::timeout) << "ended early";
  clock->advance(1);
  for (auto& attempt : attempts) EXPECT_EQ(attempt.get(), "callback host name lookup timed out");
  EXPECT_EQ(HostResolver::shared().threads(), 4u);
  EXPECT_EQ(UnansweredLookups::entered, 4);
}

int thread_count() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

TEST(HttpEventSinkTest, SinksComingAndGoingUnderAResolverThatNeverAnswersLeaveNoThreadsBehind) {
  ASSERT_TRUE(test::eventually([] { return HostResolver::shared().threads() == 0; }));
  UnansweredLookups dns;
  const int before = thread_count();
  for (int i = 0; i < 64; ++i) {
    HttpEventSink sink("http://localhost:9/v1/events", 64, kOwner, kEventGiveUpAfter,
                       std::make_shared<SkippingClock>());
    sink.publish(event(i));
    sink.stop();
    EXPECT_EQ(sink.counts().dropped(), 1u);
  }
  EXPECT_LE(thread_count(), before + 10);
  EXPECT_EQ(HostResolver::shared().threads(), 1u);
}

}  // namespace
}  // namespace velmo::ai
