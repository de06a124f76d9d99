// The API server on a loopback port, driven by real HTTP and WebSocket clients, over a task
// manager whose runners are fakes and a scheduler whose engine is a fake.
#include "service/api_server.h"
#include "service/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "analysis/task.h"
#include "foundation/errors.h"
#include "foundation/version.h"
#include "tests/support/http_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_models.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace velmo::ai {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::HttpReply;
using test::WsClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class FakeEngine : public InferenceEngine {
 public:
  void warmup() override {}
  InferenceResult detect(const VideoFrame&, const std::optional<Rect>&) override { return {}; }
  std::string execution_provider() const override { return "CPUExecutionProvider"; }
  std::string model_name() const override { return "bright_dets"; }
  std::string model_version() const override { return "1.0.0"; }
};

// What the runners share with the test.
struct RunnerBoard {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> stops_finished{0};
  std::atomic<bool> snapshots_throw{false};
  // Stops of "stop-hangs" runners wait here until the test opens it.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  void open_gate() {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
    gate_changed.notify_all();
  }
};

// Behaviour is chosen by words in the stream URL.
class FakeRunner : public TaskRunner {
 public:
  FakeRunner(const TaskConfig& config, RunnerBoard& board) : board_(board) {
    snapshot_.config = config;
    snapshot_.started_at = 1700000000000;
    snapshot_.frames_decoded = 42;
  }
  ~FakeRunner() override = default;

  void start() override {
    if (url_has("start-throws")) throw ServiceUnavailable("no thread to spare");
    std::lock_guard lock(mutex_);
    snapshot_.phase = url_has("phase-failed") ? TaskPhase::failed : TaskPhase::running;
    ++board_.started;
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    ++board_.stopped;
    if (url_has("stop-slow")) std::this_thread::sleep_for(1500ms);
    if (url_has("stop-hangs")) {
      std::unique_lock lock(board_.gate_mutex);
      board_.gate_changed.wait(lock, [&] { return board_.gate_open; });
    }
    ++board_.stops_finished;
    if (url_has("stop-throws")) throw std::runtime_error("stop failed");
    if (url_has("stop-range")) (void)std::vector<int>().at(0);  // a slip, not an unknown task
  }
  TaskSnapshot snapshot() const override {
    if (board_.snapshots_throw) throw std::runtime_error("snapshot failed");
    std::lock_guard lock(mutex_);
    return snapshot_;
  }

 private:
  bool url_has(const std::string& word) const { return snapshot_.config.stream_url.find(word) != std::string::npos; }

  RunnerBoard& board_;
  mutable std::mutex mutex_;
  TaskSnapshot snapshot_;
  bool stopped_ = false;
};

class OddFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "odd failure"; }
};

std::unique_ptr<TaskRunner> make_runner(const TaskConfig& config, RunnerBoard& board) {
  const std::string& url = config.stream_url;
  auto has = [&](const char* word) { return url.find(word) != std::string::npos; };
  // The system's own kinds of failure, then standard exceptions, which carry no status.
  if (has("factory-unavailable")) throw ServiceUnavailable("inference scheduler is not ready");
  if (has("factory-invalid")) throw InvalidInput("AI.Device is not usable");
  if (has("factory-conflict")) throw TaskConflict("too many");
  if (has("factory-not-found")) throw TaskNotFound("no such task");
  if (has("factory-runtime")) throw std::runtime_error("socket closed");
  if (has("factory-std-invalid")) throw std::invalid_argument("stoi");
  if (has("factory-range")) throw std::out_of_range("index out of range");
  if (has("factory-length")) throw std::length_error("too long");
  if (has("factory-odd")) throw OddFailure();
  if (has("factory-null")) return nullptr;
  return std::make_unique<FakeRunner>(config, board);
}

std::string task_body(const std::string& task_id, const std::string& stream_id, const std::string& url_path = "live") {
  return dump_json(Json{{"task_id", task_id}, {"stream_id", stream_id}, {"stream_url", "rtsp://cam/" + url_path}});
}

const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Allow-Private-Network", "true"},
};

void expect_cors(const HttpReply& reply, const std::string& context) {
  for (const auto& [name, value] : kCors) {
    EXPECT_EQ(reply.header(name), value) << context << ": " << name;
  }
}

void expect_error(const HttpReply& reply, int status, const std::string& code, const std::string& message,
                  const std::string& context = "") {
  EXPECT_EQ(reply.status, status) << context << " " << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << context;
  const Json expected = {{"error", {{"code", code}, {"message", message}}}};
  EXPECT_EQ(reply.body, dump_json(expected)) << context;
  expect_cors(reply, context);
}

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = test::write_signed_package(dir_ / "model");
    config_.server_host = "127.0.0.1";
    config_.server_port = static_cast<std::uint16_t>(test::free_tcp_port());
    config_.model.manifest = package_.manifest;
    config_.model.public_key = package_.public_key;
    config_.model.require_signature = true;
    config_.ai.max_channels = 2;
    config_.ai.inference_fps = 5;
    config_.ai.active_fps = 6;
    config_.ai.idle_fps = 2;
    config_.ai.max_queue_frames = 3;
  }

  void TearDown() override {
    board_.open_gate();
    if (server_) server_->stop();
    server_.reset();
    tasks_.reset();
    if (scheduler_) scheduler_->stop();
  }

  // Builds the service objects; the model is ready when the scheduler is started.
  void start_server(bool start_scheduler = true, std::shared_ptr<const Clock> clock = {}) {
    scheduler_ = std::make_unique<InferenceScheduler>([] { return std::make_unique<FakeEngine>(); },
                                                      static_cast<std::size_t>(config_.ai.max_channels));
    if (start_scheduler) {
      ASSERT_TRUE(scheduler_->start());
    }
    tasks_ = std::make_unique<TaskManager>(static_cast<std::size_t>(config_.ai.max_channels),
                                           [this](const TaskConfig& config) { return make_runner(config, board_); });
    server_ = std::make_unique<ApiServer>(config_, *tasks_, hub_, *scheduler_, std::move(clock));
    ASSERT_TRUE(server_->start());
  }

  int port() const { return config_.server_port; }
  HttpReply get(const std::string& target) { return test::http_get(port(), target); }
  HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.body = body;
    call.headers = {{"Content-Type", "application/json"}};
    return test::http_call(port(), call);
  }
  HttpReply post(const std::string& body) { return send("POST", "/v1/tasks", body); }
  std::string ws_target(const std::string& stream_id) { return "/v1/streams/" + stream_id + "/detections"; }

  test::TempDir dir_;
  test::ModelPackage package_;
  AppConfig config_;
  RunnerBoard board_;
  DetectionHub hub_;
  std::unique_ptr<InferenceScheduler> scheduler_;
  std::unique_ptr<TaskManager> tasks_;
  std::unique_ptr<ApiServer> server_;
};

// ---- HTTP basics ---------------------------------------------------------------------------

TEST_F(ApiServerTest, OptionsOnAnyPathAnswers204WithTheCorsHeadersAndNoBody) {
  start_server();
  for (const std::string target : {"/", "/v1/tasks", "/v1/tasks/t1", "/no/such/route", "/v1/streams/s/detections"}) {
    const HttpReply reply = send("OPTIONS", target);
    EXPECT_EQ(reply.status, 204) << target;
    EXPECT_TRUE(reply.body.empty()) << target;
    EXPECT_FALSE(reply.has_header("Content-Type")) << target;
    expect_cors(reply, target);
  }
}

TEST_F(ApiServerTest, EveryAnswerCarriesTheCorsHeaders) {
  start_server();
  struct Case {
    std::string method, target, body;
    int status;
    bool json;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/health", "", 200, true},
      {"GET", "/v1/capabilities", "", 200, true},
      {"GET", "/v1/metrics", "", 200, true},
      {"GET", "/v1/tasks", "", 200, true},
      {"GET", "/v1/tasks/none", "", 404, true},
      {"POST", "/v1/tasks", "{", 400, true},
      {"DELETE", "/v1/tasks/none", "", 404, true},
      {"GET", "/v1/unknown", "", 404, false},
      {"GET", "/v1/tasks/a/b", "", 404, false},
      {"PATCH", "/v1/tasks/a", "", 404, false},
      {"GET", "/v1/health/", "", 404, false},
      {"GET", "/v1/streams/s/detections", "", 404, false},  // not an upgrade
  };
  for (const auto& c : cases) {
    const std::string context = c.method + " " + c.target;
    const HttpReply reply = send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << context;
    expect_cors(reply, context);
    if (c.json) {
      EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << context;
      EXPECT_NO_THROW(parse_json(reply.body)) << context;
    } else {
      EXPECT_TRUE(reply.body.empty()) << context;
    }
  }
}

TEST_F(ApiServerTest, BodiesAboveTheLimitAre413BeforeAnyHandler) {
  start_server();
  // Exactly at the limit, the body reaches the handler (and is not JSON).
  const HttpReply at_limit = post(std::string(1048576, ' '));
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_THAT(at_limit.body, HasSubstr("invalid JSON: "));

  const HttpReply over = post(std::string(1048577, ' '));
  EXPECT_EQ(over.status, 413);
  expect_cors(over, "413");

  // A chunked body is counted as it arrives.
  const std::string chunk(1048577, 'x');
  std::ostringstream raw;
  raw << "POST /v1/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      << std::hex << chunk.size() << "\r\n"
      << chunk << "\r\n0\r\n\r\n";
  const std::string answer = test::raw_exchange(port(), raw.str());
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(answer, HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_EQ(board_.started.load(), 0);

  // The server is still serving.
  EXPECT_EQ(get("/v1/tasks").status, 200);
}

TEST_F(ApiServerTest, MalformedRequestsAre400WithCorsAndTheServerKeepsServing) {
  start_server();
  for (const std::string raw : {"GET /v1/health HTTP/9.x\r\n\r\n", "GET /v1/health HTTP/1.1\r\nbad header\r\n\r\n",
                                "POST /v1/tasks HTTP/1.1\r\nContent-Length: zz\r\n\r\n"}) {
    const std::string answer = test::raw_exchange(port(), raw);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400")) << raw;
    EXPECT_THAT(answer, HasSubstr("Access-Control-Allow-Origin: *")) << raw;
  }
  EXPECT_EQ(get("/v1/tasks").status, 200);
}

TEST_F(ApiServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  start_server();
  const std::string answer = test::raw_exchange(port(),
                                                "GET /v1/tasks HTTP/1.1\r\nHost: x\r\n\r\n"
                                                "OPTIONS /v1/tasks HTTP/1.1\r\nHost: x\r\n\r\n"
                                                "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
                                                "GET /v1/tasks/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto first = answer.find("HTTP/1.1 200");
  const auto second = answer.find("HTTP/1.1 204");
  const auto third = answer.find("HTTP/1.1 200", second);
  const auto fourth = answer.find("HTTP/1.1 404");
  ASSERT_NE(first, std::string::npos) << answer;
  ASSERT_NE(second, std::string::npos) << answer;
  ASSERT_NE(third, std::string::npos) << answer;
  ASSERT_NE(fourth, std::string::npos) << answer;
  EXPECT_LT(first, second);
  EXPECT_LT(third, fourth);
  EXPECT_THAT(answer, HasSubstr(R"({"count":0,"tasks":[]})"));
  EXPECT_THAT(answer.substr(third, fourth - third), HasSubstr(R"("status":"ok")"));
}

TEST_F(ApiServerTest, ExpectContinueGetsTheInterimAnswerFirst) {
  start_server();
  const std::string body = task_body("t1", "s1");
  const std::string answer = test::raw_exchange(
      port(), "POST /v1/tasks HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 100 Continue\r\n"));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 201"));
}

// ---- Task routes -----------------------------------------------------------------------------

TEST_F(ApiServerTest, PostCreatesTheTaskAndConflictsAre409) {
  start_server();
  const HttpReply created = post(task_body("t1", "s1"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Content-Type"), "application/json; charset=utf-8");
  const Json status = parse_json(created.body);
  EXPECT_EQ(status.at("config").at("task_id"), "t1");
  EXPECT_EQ(status.at("config").at("stream_id"), "s1");
  EXPECT_EQ(status.at("phase"), "running");
  EXPECT_EQ(status.at("statistics").at("frames_decoded"), 42);
  expect_cors(created, "201");

  expect_error(post(task_body("t1", "s1")), 409, "task_conflict", "task_id already exists", "same body");
  expect_error(post(task_body("t2", "s1")), 409, "task_conflict", "stream_id already has an active task",
               "same stream");
  ASSERT_EQ(post(task_body("t2", "s2")).status, 201);
  expect_error(post(task_body("t3", "s3")), 409, "task_conflict", "maximum active AI task count reached", "capacity");
}

TEST_F(ApiServerTest, PostRefusesBadBodiesWith400) {
  start_server();
  const HttpReply not_json = post("{\"task_id\":");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_THAT(parse_json(not_json.body).at("error").at("message").get<std::string>(), StartsWith("invalid JSON: "));
  EXPECT_EQ(parse_json(not_json.body).at("error").at("code"), "invalid_request");

  // Invalid UTF-8 in the body: the answer stays valid JSON.
  const HttpReply bad_utf8 = post("{\"task_id\":\"\xff\xfe\"}");
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_THAT(parse_json(bad_utf8.body).at("error").at("message").get<std::string>(), StartsWith("invalid JSON: "));

  expect_error(post(R"({"stream_id":"s1","stream_url":"rtsp://cam"})"), 400, "invalid_request",
               "task.task_id must be a non-empty string");
  expect_error(post("[1]"), 400, "invalid_request", "task request must be a JSON object");
  const HttpReply empty = post("");
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(parse_json(empty.body).at("error").at("message").get<std::string>(), StartsWith("invalid JSON: "));
  EXPECT_EQ(board_.started.load(), 0);
}

TEST_F(ApiServerTest, FailuresMapToStatusesPerRoute) {
  start_server();
  ASSERT_EQ(post(task_body("t1", "s1")).status, 201);
  struct Case {
    std::string word;
    int post_status;
    std::string post_code;
    int put_status;
    std::string put_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"factory-unavailable", 503, "service_unavailable", 503, "service_unavailable",
       "inference scheduler is not ready"},
      {"factory-invalid", 400, "invalid_request", 400, "invalid_request", "AI.Device is not usable"},
      {"factory-conflict", 409, "task_conflict", 409, "task_conflict", "too many"},
      {"factory-not-found", 500, "internal_error", 404, "not_found", "no such task"},
      {"factory-null", 503, "service_unavailable", 503, "service_unavailable", "task runner factory returned null"},
      {"start-throws", 503, "service_unavailable", 503, "service_unavailable", "no thread to spare"},
      {"factory-runtime", 500, "internal_error", 500, "internal_error", "socket closed"},
      {"factory-std-invalid", 500, "internal_error", 500, "internal_error", "stoi"},
      {"factory-range", 500, "internal_error", 500, "internal_error", "index out of range"},
      {"factory-length", 500, "internal_error", 500, "internal_error", "too long"},
      {"factory-odd", 500, "internal_error", 500, "internal_error", "odd failure"},
  };
  for (const auto& c : cases) {
    expect_error(post(task_body("t9", "s9", c.word)), c.post_status, c.post_code, c.message, "POST " + c.word);
    expect_error(send("PUT", "/v1/tasks/t1", task_body("t1", "s1", c.word)), c.put_status, c.put_code, c.message,
                 "PUT " + c.word);
  }
  // Every failed replacement left the first runner in place.
  const HttpReply still = get("/v1/tasks/t1");
  ASSERT_EQ(still.status, 200);
  EXPECT_EQ(parse_json(still.body).at("config").at("stream_url"), "rtsp://cam/live");
  EXPECT_EQ(get("/v1/tasks/t9").status, 404);
}

TEST_F(ApiServerTest, EveryRefusedRequestLeavesOneInfoLine) {
  start_server();
  struct Case {
    std::string method, target, body, line;  // line empty: an answer, not a refusal
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/tasks/nope", "", "GET\" route=\"/v1/tasks/nope\" status=\"404\" message=\"task not found\"\n"},
      {"POST", "/v1/tasks", "{", "POST\" route=\"/v1/tasks\" status=\"400\" message=\"invalid JSON: "},
      // A query may hold a secret: the route is the path alone.
      {"PUT", "/v1/tasks/a?token=SECRET", task_body("b", "s1"), "PUT\" route=\"/v1/tasks/a\" status=\"400\""},
      {"PATCH", "/v1/tasks", "", "PATCH\" route=\"/v1/tasks\" status=\"404\" message=\"no such route\"\n"},
      {"POST", "/v1/tasks", std::string(kRequestBodyLimit + 1, ' '), "POST\" route=\"/v1/tasks\" status=\"413\""},
      {"GET", "/v1/tasks", "", ""},
      // The parser's refusal never quotes what it read: here a camera's password.
      {"POST", "/v1/tasks", R"({"task_id":"m1","stream_id":"m1","stream_url":"rtsp://admin:SECRET@cam/1\x"})",
       "POST\" route=\"/v1/tasks\" status=\"400\" message=\"invalid JSON: syntax error while parsing value - "
       "invalid string: forbidden character after backslash at byte 74\"\n"},
      {"POST", "/v1/tasks", "[\"rtsp://admin:SECRET@cam/1\x1b\"]", "POST\" route=\"/v1/tasks\" status=\"400\""},
      {"POST", "/v1/tasks", "[\"rtsp://admin:SECRET@cam/1\xff\"]", "POST\" route=\"/v1/tasks\" status=\"400\""},
      // An unknown key is named in the answer and the log, with the credentials of a URL masked.
      {"POST", "/v1/tasks",
       R"({"task_id":"k1","stream_id":"k1","stream_url":"rtsp://cam/1","rtsp://admin:SECRET@cam/2":1})", ""},
      // A path's escapes come decoded, and the log writes their control bytes escaped.
      {"GET", "/v1/tasks/%1B%5B31mred%00x", "",
       "GET\" route=\"/v1/tasks/\\x1b[31mred\\x00x\" status=\"404\" message=\"task not found\"\n"},
  };
  for (const Case& c : cases) {
    test::LogCapture log_capture;
    const HttpReply reply = send(c.method, c.target, c.body);
    const std::string log = log_capture.text();
    if (c.line.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("request refused")));
    } else {
      EXPECT_THAT(log, HasSubstr("level=INFO msg=\"api: request refused\" method=\"" + c.line));
    }
    EXPECT_THAT(log, Not(HasSubstr("SECRET")));
    EXPECT_THAT(reply.body, Not(HasSubstr("SECRET")));
    EXPECT_TRUE(test::all_log_lines(log)) << log;
  }
  // The model gate refuses; a degraded health document is an answer.
  scheduler_->stop();
  test::LogCapture log_capture;
  EXPECT_EQ(get("/v1/health").status, 503);
  EXPECT_EQ(post(task_body("t1", "s1")).status, 503);
  EXPECT_THAT(log_capture.text(), Not(HasSubstr("/v1/health")));
  EXPECT_THAT(log_capture.text(),
              HasSubstr("status=\"503\" message=\"a validated and warmed model package is required\""));
}

TEST_F(ApiServerTest, UnmappedFailuresAre500WithoutABodyAndLogged) {
  start_server();
  for (const auto& [word, cause] :
       {std::pair{"stop-throws", "stop failed"}, std::pair{"stop-range", "vector::_M_range_check"}}) {
    ASSERT_EQ(post(task_body("t1", "s1", word)).status, 201);
    test::LogCapture log_capture;
    const HttpReply deleted = send("DELETE", "/v1/tasks/t1");
    EXPECT_EQ(deleted.status, 500) << word;
    EXPECT_TRUE(deleted.body.empty()) << word;
    expect_cors(deleted, std::string("DELETE 500 ") + word);
    EXPECT_THAT(log_capture.text(), HasSubstr("level=ERROR msg=\"api: request failed\" method=\"DELETE\" "
                                              "route=\"/v1/tasks/t1\" cause=\"" +
                                              std::string(cause)));
  }

  ASSERT_EQ(post(task_body("t2", "s2")).status, 201);
  board_.snapshots_throw = true;
  for (const std::string target : {"/v1/tasks/t2", "/v1/tasks", "/v1/metrics", "/v1/health"}) {
    test::LogCapture log_capture;
    const HttpReply reply = get(target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_TRUE(reply.body.empty()) << target;
    expect_cors(reply, target);
    EXPECT_THAT(log_capture.text(), HasSubstr("msg=\"api: request failed\" method=\"GET\" route=\"" + target +
                                              "\" cause=\"snapshot failed\"\n"));
  }
  // In POST the gate's failure is mapped like the task operation's.
  expect_error(post(task_body("t3", "s3")), 500, "internal_error", "snapshot failed");
  board_.snapshots_throw = false;
}

TEST_F(ApiServerTest, PutReplacesTheTaskWhenTheIdsMatch) {
  start_server();
  ASSERT_EQ(post(task_body("t1", "s1")).status, 201);
  ASSERT_EQ(post(task_body("t2", "s2")).status, 201);

  expect_error(send("PUT", "/v1/tasks/t1", task_body("t2", "s1")), 400, "invalid_request",
               "task_id in path and body must match");
  expect_error(send("PUT", "/v1/tasks/t1x", R"({"task_id":"t2"})"), 400, "invalid_request",
               "task.stream_id must be a non-empty string");
  expect_error(send("PUT", "/v1/tasks/t7", task_body("t7", "s7")), 404, "not_found", "task not found");
  expect_error(send("PUT", "/v1/tasks/t1", task_body("t1", "s2")), 409, "task_conflict",
               "stream_id already has an active task");
  const HttpReply not_json = send("PUT", "/v1/tasks/t1", "nope");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_THAT(parse_json(not_json.body).at("error").at("message").get<std::string>(), StartsWith("invalid JSON: "));

  const int stopped_before = board_.stopped.load();
  const HttpReply replaced = send("PUT", "/v1/tasks/t1", task_body("t1", "s1", "other"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(parse_json(replaced.body).at("config").at("stream_url"), "rtsp://cam/other");
  EXPECT_EQ(board_.stopped.load(), stopped_before + 1);
  // Percent escapes in the path are decoded before the ids are compared.
  ASSERT_EQ(send("PUT", "/v1/tasks/%74%31", task_body("t1", "s1")).status, 200);
}

// Any web page on the machine may read what the API serves: camera passwords and query secrets
// never leave it (nor does a refusal quote them), and a mistyped key is named instead of silently
// doing nothing.
TEST_F(ApiServerTest, ServedTasksHideCameraPasswordsAndNameIgnoredKeys) {
  start_server();
  const std::string live = "rtsp://admin:secret@cam/live?token=secret";
  // A long key is cut at 64 bytes, never inside a character ("\xC3\xA9" is two bytes).
  const std::string long_key = std::string(63, 'x') + "\xC3\xA9";
  Json task{{"task_id", "t1"},
            {"stream_id", "s1"},
            {"stream_url", live},
            {"streams", {{"main", "rtsp://admin:secret@cam/main"}, {"sub", "rtsp://viewer:secret@cam/sub"}}},
            {"stream_role", "custom"},
            {"callbak_url", "http://nvr/events"},
            {"scene", {{"trigger", 0}, {long_key, 0}}}};
  Json raw_slash = task;
  raw_slash["stream_url"] = "rtsp://admin:sec/Xq9z@cam/live";
  const HttpReply refused = post(dump_json(raw_slash));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, Not(HasSubstr("Xq9z")));
  test::LogCapture log_capture;
  const HttpReply created = post(dump_json(task));
  const std::string log = log_capture.text();
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string cut_key = "scene." + std::string(63, 'x') + "...";
  EXPECT_EQ(parse_json(created.body).at("ignored_keys"), Json::array({"callbak_url", "scene.trigger", cut_key}));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"api: unknown task keys ignored\" task_id=\"t1\" "
                             "keys=\"callbak_url, scene.trigger, " +
                             cut_key + "\""));
  EXPECT_EQ(tasks_->get("t1")->config.stream_url, live);  // the task itself keeps the password

  task.erase("callbak_url");
  task.erase("scene");
  const HttpReply replaced = send("PUT", "/v1/tasks/t1", dump_json(task));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_FALSE(parse_json(replaced.body).contains("ignored_keys"));
  const Json config = parse_json(get("/v1/tasks/t1").body).at("config");
  EXPECT_EQ(config.at("stream_url"), "rtsp://admin:***@cam/live?token=***");
  EXPECT_EQ(config.at("streams"), Json({{"main", "rtsp://admin:***@cam/main"},
                                        {"sub", "rtsp://viewer:***@cam/sub"},
                                        {"custom", "rtsp://admin:***@cam/live?token=***"}}));
  for (const HttpReply& reply : {created, replaced, get("/v1/tasks"), get("/v1/tasks/t1")}) {
    EXPECT_THAT(reply.body, Not(HasSubstr("secret")));
  }
}

TEST_F(ApiServerTest, DeleteRemovesTheTask) {
  start_server();
  expect_error(send("DELETE", "/v1/tasks/t1"), 404, "not_found", "task not found");
  ASSERT_EQ(post(task_body("t1", "s1")).status, 201);
  const HttpReply deleted = send("DELETE", "/v1/tasks/t1");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  EXPECT_EQ(board_.stopped.load(), 1);
  expect_error(get("/v1/tasks/t1"), 404, "not_found", "task not found");
  expect_error(send("DELETE", "/v1/tasks/t1"), 404, "not_found", "task not found");
}

TEST_F(ApiServerTest, TaskListIsOrderedByTaskId) {
  config_.ai.max_channels = 4;
  start_server();
  EXPECT_EQ(get("/v1/tasks").body, R"({"count":0,"tasks":[]})");
  for (const auto& [id, stream] :
       std::vector<std::pair<std::string, std::string>>{{"b", "s1"}, {"a", "s2"}, {"A", "s3"}}) {
    ASSERT_EQ(post(task_body(id, stream)).status, 201);
  }
  const Json list = parse_json(get("/v1/tasks").body);
  EXPECT_EQ(list.at("count"), 3);
  ASSERT_EQ(list.at("tasks").size(), 3u);
  EXPECT_EQ(list["tasks"][0]["config"]["task_id"], "A");
  EXPECT_EQ(list["tasks"][1]["config"]["task_id"], "a");
  EXPECT_EQ(list["tasks"][2]["config"]["task_id"], "b");
  EXPECT_EQ(dump_json(list["tasks"][0]), get("/v1/tasks/A").body);
}

// ---- Model gate and documents ----------------------------------------------------------------

TEST_F(ApiServerTest, WithoutAReadyModelPostAndPutAre503AndTheRestWorks) {
  start_server(/*start_scheduler=*/false);
  const std::string message = "a validated and warmed model package is required";
  expect_error(post("this is not JSON"), 503, "model_unavailable", message, "POST");
  expect_error(send("PUT", "/v1/tasks/t1", "{"), 503, "model_unavailable", message, "PUT");
  EXPECT_EQ(get("/v1/tasks").status, 200);
  EXPECT_EQ(send("DELETE", "/v1/tasks/t1").status, 404);

  const HttpReply health = get("/v1/health");
  EXPECT_EQ(health.status, 503);
  const Json document = parse_json(health.body);
  EXPECT_EQ(document.at("status"), "degraded");
  EXPECT_EQ(document.at("model").at("ready"), false);
  EXPECT_EQ(document.at("model").at("execution_provider"), "unavailable");
  EXPECT_EQ(document.at("model").at("name"), "bright_dets");

  WsClient client(port(), ws_target("s1"));
  ASSERT_TRUE(client.wait_for_messages(1));
  EXPECT_EQ(client.messages()[0], R"({"stream_id":"s1","type":"connected"})");

  const Json capabilities = parse_json(get("/v1/capabilities").body);
  EXPECT_EQ(capabilities.at("features").at("gpu_inference"), false);
}

TEST_F(ApiServerTest, HealthDocumentOfAReadyService) {
  start_server();
  const HttpReply reply = get("/v1/health");
  ASSERT_EQ(reply.status, 200);
  const Json health = parse_json(reply.body);
  EXPECT_EQ(health.at("status"), "ok");
  EXPECT_EQ(health.at("service"), "velmo-ai");
  EXPECT_EQ(health.at("version"), kVelmoVersion);
  EXPECT_EQ(health.at("phase"), "phase-three-cpu-gpu");
  EXPECT_TRUE(health.at("time").is_number_integer());
  EXPECT_EQ(health.at("active_tasks"), 0);
  EXPECT_EQ(health.at("model"), (Json{{"ready", true},
                                      {"name", "bright_dets"},
                                      {"version", "1.0.0"},
                                      {"error", ""},
                                      {"execution_provider", "CPUExecutionProvider"}}));

  // A failed task degrades the service but not the model: tasks can still be created.
  ASSERT_EQ(post(task_body("t1", "s1", "phase-failed")).status, 201);
  const HttpReply degraded = get("/v1/health");
  EXPECT_EQ(degraded.status, 503);
  const Json after = parse_json(degraded.body);
  EXPECT_EQ(after.at("status"), "degraded");
  EXPECT_EQ(after.at("model").at("ready"), true);
  EXPECT_EQ(after.at("active_tasks"), 1);
  EXPECT_EQ(post(task_body("t2", "s2")).status, 201);
}

// Checked by start(), before any request, so that health never hashes the model while it holds
// up the other connections.
TEST_F(ApiServerTest, ThePackageIsCheckedOnceForTheServersLife) {
  start_server();
  std::filesystem::remove(package_.model);
  ASSERT_EQ(get("/v1/health").status, 200);
  const Json health = parse_json(get("/v1/health").body);
  EXPECT_EQ(health.at("model").at("ready"), true);
  EXPECT_EQ(health.at("model").at("error"), "");
  EXPECT_EQ(post(task_body("t1", "s1")).status, 201);
}

TEST_F(ApiServerTest, AnUnusablePackageKeepsTheModelUnready) {
  config_.model.manifest = dir_ / "missing" / "manifest.json";
  start_server();
  const HttpReply reply = get("/v1/health");
  EXPECT_EQ(reply.status, 503);
  const Json health = parse_json(reply.body);
  EXPECT_EQ(health.at("model").at("ready"), false);
  EXPECT_EQ(health.at("model").at("name"), "");
  EXPECT_EQ(health.at("model").at("version"), "");
  EXPECT_THAT(health.at("model").at("error").get<std::string>(), HasSubstr("manifest"));
  // The scheduler is fine; only the package check refuses.
  EXPECT_EQ(health.at("model").at("execution_provider"), "CPUExecutionProvider");
  EXPECT_EQ(post(task_body("t1", "s1")).status, 503);
}

TEST_F(ApiServerTest, CapabilitiesDocument) {
  config_.ai.max_channels = 4;
  start_server();
  const HttpReply reply = get("/v1/capabilities");
  ASSERT_EQ(reply.status, 200);
  const Json doc = parse_json(reply.body);
  EXPECT_EQ(doc.at("service"), "velmo-ai");
  EXPECT_EQ(doc.at("version"), kVelmoVersion);
  EXPECT_EQ(doc.at("phase"), "phase-three-cpu-gpu");
  EXPECT_EQ(doc.at("max_active_tasks"), 4);
  EXPECT_EQ(doc.at("stream_protocols"), (Json{"rtsp", "rtsps"}));
  EXPECT_EQ(doc.at("stream_roles"), (Json{"auto", "sub", "main", "custom"}));
  EXPECT_EQ(doc.at("rules"), Json::array({"intrusion"}));
  EXPECT_EQ(
      doc.at("limits"),
      (Json{{"max_channels", 4}, {"max_queue_frames", 3}, {"inference_fps", 5}, {"active_fps", 6}, {"idle_fps", 2}}));
  const Json& features = doc.at("features");
  EXPECT_EQ(features.size(), 11u);
  for (const char* key :
       {"scene_change", "person_detection", "tracking", "http_events", "websocket_detections", "multi_channel",
        "shared_inference_scheduler", "stream_role_selection", "cuda_runtime_pack_required"}) {
    EXPECT_EQ(features.at(key), true) << key;
  }
  EXPECT_EQ(features.at("gpu_inference"), false);
  EXPECT_TRUE(features.at("cuda_runtime_pack_installed").is_boolean());
}

TEST_F(ApiServerTest, MetricsDocument) {
  auto clock = std::make_shared<test::ManualClock>();
  const double cpu_before = process_cpu_seconds();
  start_server(true, clock);
  Json doc = parse_json(get("/v1/metrics").body);
  EXPECT_EQ(doc.at("tasks"), Json::array());
  EXPECT_EQ(doc.at("active_channels"), 0);
  EXPECT_EQ(doc.at("max_channels"), 2);
  EXPECT_EQ(doc.at("process").at("working_set_bytes"), 0);
  // The CPU the process spent since the server was made, over the time on the server's clock: none
  // yet, then an hour, in which the CPU spent is a sliver.
  EXPECT_TRUE(doc.at("process").at("cpu_percent_average").is_number_float());
  EXPECT_EQ(doc.at("process").at("cpu_percent_average").get<double>(), 0.0);
  clock->advance(3'600'000);
  const double cpu = parse_json(get("/v1/metrics").body).at("process").at("cpu_percent_average").get<double>();
  const double most = 100.0 * (process_cpu_seconds() - cpu_before) / (3600.0 * std::thread::hardware_concurrency());
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, most + 1e-9);
  EXPECT_TRUE(doc.at("time").is_number_integer());
  const Json& inference = doc.at("inference");
  EXPECT_EQ(inference.size(), 15u);
  EXPECT_EQ(inference.at("ready"), true);
  EXPECT_EQ(inference.at("execution_provider"), "CPUExecutionProvider");
  EXPECT_EQ(inference.at("model"), "bright_dets");
  EXPECT_TRUE(inference.at("latency_p95_ms").is_number_float());
  EXPECT_TRUE(inference.at("queue_wait_p95_ms").is_number_float());

  ASSERT_EQ(post(task_body("t1", "s1")).status, 201);
  doc = parse_json(get("/v1/metrics").body);
  EXPECT_EQ(doc.at("active_channels"), 1);
  ASSERT_EQ(doc.at("tasks").size(), 1u);
  const Json& task = doc["tasks"][0];
  EXPECT_EQ(task.at("task_id"), "t1");
  EXPECT_EQ(task.at("stream_id"), "s1");
  EXPECT_EQ(task.at("phase"), "running");
  EXPECT_EQ(task.at("statistics"), parse_json(get("/v1/tasks/t1").body).at("statistics"));
}

// ---- WebSocket -------------------------------------------------------------------------------

Json detections(const std::string& stream_id, int seq) {
  return Json{{"type", "detections"}, {"stream_id", stream_id}, {"seq", seq}};
}

TEST_F(ApiServerTest, WebSocketClientsGetTheGreetingAndOnlyTheirStreamsMessages) {
  start_server();
  WsClient a1(port(), ws_target("cam-1"));
  WsClient a2(port(), ws_target("cam-1"));
  WsClient b(port(), ws_target("cam-2"));
  for (auto* client : {&a1, &a2, &b}) ASSERT_TRUE(client->wait_for_messages(1));
  EXPECT_EQ(a1.messages()[0], R"({"stream_id":"cam-1","type":"connected"})");
  EXPECT_EQ(b.messages()[0], R"({"stream_id":"cam-2","type":"connected"})");
  ASSERT_TRUE(
      test::eventually([&] { return hub_.subscriber_count("cam-1") == 2 && hub_.subscriber_count("cam-2") == 1; }));

  // What clients send is read and dropped.
  a1.send_text("hello");
  a1.send_binary(std::string("\x00\x01\x02", 3));

  hub_.publish(detections("cam-1", 1));
  hub_.publish(detections("CAM-1", 2));
  hub_.publish(detections("cam-1", 3));
  const std::string one = R"({"seq":1,"stream_id":"cam-1","type":"detections"})";
  const std::string three = R"({"seq":3,"stream_id":"cam-1","type":"detections"})";
  ASSERT_TRUE(a1.wait_for_messages(3));
  ASSERT_TRUE(a2.wait_for_messages(3));
  EXPECT_EQ(a1.messages(), (std::vector<std::string>{a1.messages()[0], one, three}));
  EXPECT_EQ(a2.messages(), (std::vector<std::string>{a2.messages()[0], one, three}));

  // A message for cam-2 after the others shows that b saw none of cam-1's.
  hub_.publish(detections("cam-2", 4));
  ASSERT_TRUE(b.wait_for_messages(2));
  EXPECT_EQ(b.messages().size(), 2u);
  EXPECT_EQ(b.messages()[1], R"({"seq":4,"stream_id":"cam-2","type":"detections"})");

  // A client that leaves is unsubscribed by its handler.
  a2.close();
  ASSERT_TRUE(a2.wait_closed());
  EXPECT_TRUE(test::eventually([&] { return hub_.subscriber_count("cam-1") == 1; }));
}

TEST_F(ApiServerTest, WebSocketStreamIdsAreDecodedAndCheckedForUtf8) {
  start_server();
  WsClient spaced(port(), ws_target("cam%201"));
  ASSERT_TRUE(spaced.wait_for_messages(1));
  EXPECT_EQ(spaced.messages()[0], R"({"stream_id":"cam 1","type":"connected"})");

  WsClient bad(port(), ws_target("cam%FF"));
  ASSERT_TRUE(bad.wait_closed());
  EXPECT_TRUE(bad.messages().empty());
  EXPECT_EQ(bad.close_code(), std::optional<std::uint16_t>(1008));
  EXPECT_TRUE(test::eventually([&] { return hub_.subscriber_count("cam\xff") == 0; }));

  EXPECT_THROW(WsClient(port(), "/v1/streams/a/b/detections"), std::runtime_error);
  EXPECT_THROW(WsClient(port(), "/v1/streams//detections"), std::runtime_error);
}

TEST_F(ApiServerTest, StopClosesWebSocketsWithNormalClosureAndReturns) {
  start_server();
  WsClient first(port(), ws_target("cam"));
  WsClient second(port(), ws_target("other"));
  test::WsClientOptions hung;
  hung.read = false;
  WsClient silent(port(), ws_target("cam"), hung);
  ASSERT_TRUE(first.wait_for_messages(1));
  ASSERT_TRUE(second.wait_for_messages(1));
  ASSERT_TRUE(test::eventually([&] { return hub_.subscriber_count("cam") == 2; }));

  server_->stop();
  EXPECT_FALSE(server_->running());
  ASSERT_TRUE(first.wait_closed());
  ASSERT_TRUE(second.wait_closed());
  EXPECT_EQ(first.close_code(), std::optional<std::uint16_t>(1000));
  EXPECT_EQ(second.close_code(), std::optional<std::uint16_t>(1000));
  // Every handler has ended, so every subscription is gone.
  EXPECT_EQ(hub_.subscriber_count("cam"), 0u);
  EXPECT_EQ(hub_.subscriber_count("other"), 0u);
  EXPECT_THROW(get("/v1/health"), std::runtime_error);

  server_->stop();  // a second stop does nothing
}

TEST_F(ApiServerTest, StopWaitsForTheRequestInFlightAndItIsAnswered) {
  start_server();
  ASSERT_EQ(post(task_body("t1", "s1", "stop-slow")).status, 201);
  auto pending = std::async(std::launch::async, [&] { return send("DELETE", "/v1/tasks/t1"); });
  ASSERT_TRUE(test::eventually([&] { return board_.stopped.load() == 1; }));
  server_->stop();
  EXPECT_EQ(board_.stops_finished.load(), 1);
  const HttpReply reply = pending.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"deleted":true})");
}

TEST_F(ApiServerTest, StartTwiceIsOneServerAndABusyPortIsReported) {
  start_server();
  EXPECT_TRUE(server_->start());
  EXPECT_EQ(get("/v1/tasks").status, 200);

  ApiServer second(config_, *tasks_, hub_, *scheduler_);
  test::LogCapture log_capture;
  EXPECT_FALSE(second.start());
  const std::string log = log_capture.text();
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"api: bind failed\" host=\"127.0.0.1\" port=\"" +
                             std::to_string(port()) + "\" err=\"Address already in use\""));
  EXPECT_FALSE(second.running());
  second.stop();
  EXPECT_EQ(get("/v1/tasks").status, 200);
}

TEST_F(ApiServerTest, StartLogsTheListeningAddress) {
  test::LogCapture log_capture;
  start_server();
  const std::string log = log_capture.text();
  EXPECT_THAT(log, HasSubstr("level=INFO msg=\"api: server listening\" host=\"127.0.0.1\" port=\"" +
                             std::to_string(port()) + "\""));
}

TEST_F(ApiServerTest, AClientThatStopsReadingIsDroppedAndOthersKeepReceiving) {
  start_server();
  test::WsClientOptions hung;
  hung.read = false;
  hung.receive_buffer = 4096;
  WsClient dead(port(), ws_target("cam"), hung);
  WsClient live(port(), ws_target("cam"));
  ASSERT_TRUE(live.wait_for_messages(1));
  ASSERT_TRUE(test::eventually([&] { return hub_.subscriber_count("cam") == 2; }));

  // Enough data to fill every buffer between the server and the client that does not read.
  constexpr int kMessages = 200;
  const std::string padding(256 * 1024, 'p');
  // The publisher keeps within half the send queue of the reading client, which a loaded machine
  // may otherwise let fall a whole queue behind; it never waits for the one that does not read.
  auto publisher = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (i >= 16 && !live.wait_for_messages(1 + i - 16, 60s)) return false;
      Json message = detections("cam", i);
      message["padding"] = padding;
      hub_.publish(message);
    }
    return true;
  });
  ASSERT_EQ(publisher.wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(publisher.get());
  ASSERT_TRUE(live.wait_for_messages(1 + kMessages, 60s));
  const auto received = live.messages();
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(parse_json(received[1 + i]).at("seq"), i);
  }
  // The stuck connection was given up, and its handler unsubscribed it.
  EXPECT_TRUE(test::eventually([&] { return hub_.subscriber_count("cam") == 1; }, 30s));
}

TEST_F(ApiServerTest, ConcurrentRequestsWhileWebSocketsAreOpen) {
  config_.ai.max_channels = 8;
  start_server();
  std::vector<std::unique_ptr<WsClient>> watchers;
  for (int i = 0; i < 12; ++i) watchers.push_back(std::make_unique<WsClient>(port(), ws_target("cam")));
  for (auto& watcher : watchers) ASSERT_TRUE(watcher->wait_for_messages(1));

  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      const std::string id = "t" + std::to_string(i);
      int ok = 0;
      ok += post(task_body(id, "s" + std::to_string(i))).status == 201;
      ok += get("/v1/tasks/" + id).status == 200;
      ok += get("/v1/metrics").status == 200;
      ok += send("DELETE", "/v1/tasks/" + id).status == 200;
      return ok;
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), 4);
  EXPECT_EQ(get("/v1/tasks").body, R"({"count":0,"tasks":[]})");
}

// ---- Limits, shutdown and clients that hold on --------------------------------------------------

TEST_F(ApiServerTest, ReadsAnswerWhileTasksStopAndNoTaskStartsOnceShutdownBegan) {
  config_.ai.max_channels = 10;
  start_server();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(post(task_body("t" + std::to_string(i), "s" + std::to_string(i), "stop-hangs")).status, 201);
  }
  // More stops than there are workers for task changes, all of them stuck.
  std::vector<std::future<HttpReply>> deletes;
  for (int i = 0; i < 10; ++i) {
    deletes.push_back(
        std::async(std::launch::async, [&, i] { return send("DELETE", "/v1/tasks/t" + std::to_string(i)); }));
  }
  ASSERT_TRUE(test::eventually([&] { return board_.stopped.load() >= 8; }));
  for (const std::string target : {"/v1/health", "/v1/metrics", "/v1/tasks", "/v1/tasks/t9", "/v1/capabilities"}) {
    const auto began = std::chrono::steady_clock::now();
    const HttpReply reply = get(target);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << target;
    EXPECT_NE(reply.status, 500) << target;
  }

  server_->begin_shutdown();
  const HttpReply created = post(task_body("late", "late"));
  expect_error(created, 503, "shutting_down", "the service is shutting down", "POST");
  EXPECT_EQ(get("/v1/health").status, 200);

  board_.open_gate();
  for (auto& pending : deletes) EXPECT_EQ(pending.get().status, 200);
  const HttpReply replaced = send("PUT", "/v1/tasks/t9", task_body("t9", "s9"));
  expect_error(replaced, 503, "shutting_down", "the service is shutting down", "PUT");
  EXPECT_EQ(get("/v1/tasks").body, R"({"count":0,"tasks":[]})");
}

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ApiServerTest, IdLengthAndNestingDepthAreLimited) {
  config_.ai.max_channels = 4;
  start_server();
  const std::string longest(128, 'i');
  EXPECT_EQ(post(task_body(longest, "s1")).status, 201);
  EXPECT_EQ(get("/v1/tasks/" + longest).status, 200);
  EXPECT_EQ(send("DELETE", "/v1/tasks/" + longest).status, 200);
  EXPECT_EQ(post(task_body("t2", std::string(128, 's'))).status, 201);
  expect_error(post(task_body(longest + "i", "s3")), 400, "invalid_request", "task.task_id must be at most 128 bytes");
  expect_error(post(task_body("t4", std::string(129, 's'))), 400, "invalid_request",
               "task.stream_id must be at most 128 bytes");
  expect_error(send("PUT", "/v1/tasks/" + longest + "i", task_body(longest + "i", "s3")), 400, "invalid_request",
               "task.task_id must be at most 128 bytes");

  // 64 levels are parsed (and then refused as a task), 65 are not parsed at all; brackets inside
  // strings do not count.
  const std::string deep64 = std::string(64, '[') + "\"[[{\"" + std::string(64, ']');
  expect_error(post(deep64), 400, "invalid_request", "task request must be a JSON object");
  const HttpReply deep65 = post(std::string(65, '[') + std::string(65, ']'));
  EXPECT_EQ(deep65.status, 400);
  EXPECT_THAT(deep65.body, HasSubstr("invalid JSON: "));

  // Many bodies of nothing but "[" at once cost about their own size, not a parse tree each.
  std::atomic<std::size_t> peak{resident_bytes()};
  const std::size_t baseline = peak.load();
  // Declared before the futures, so that a failing get() unwinds the clients first, while the
  // body they send is still alive, and the sampler (a jthread) is stopped and joined last.
  const std::string brackets(1048576, '[');
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::future<HttpReply>> replies;
  // Under a sanitizer the memory is not measured, and 32 bodies at once outlast the request deadline.
  const int bodies = test::kSanitized ? 8 : 32;
  for (int i = 0; i < bodies; ++i) replies.push_back(std::async(std::launch::async, [&] { return post(brackets); }));
  for (auto& reply : replies) {
    const HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.body, HasSubstr("invalid JSON: "));
  }
  sampler.request_stop();
  sampler.join();
  // The client's copies of the bodies live in this process too. Sanitizers multiply every byte.
  if (!test::kSanitized) {
    EXPECT_LT(peak.load() - baseline, 200u * 1024 * 1024);
  }
}

TEST_F(ApiServerTest, HeadAnswersTheGetRoutesAndNoAnswerNamesTheServer) {
  start_server();
  for (const std::string target : {"/v1/capabilities", "/v1/tasks", "/v1/tasks/none", "/v1/health"}) {
    const HttpReply full = get(target);
    HttpCall call;
    call.method = "HEAD";
    call.target = target;
    const HttpReply head = test::http_call(port(), call);
    EXPECT_EQ(head.status, full.status) << target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size())) << target;
    EXPECT_EQ(head.header("Content-Type"), "application/json; charset=utf-8") << target;
    EXPECT_TRUE(head.body.empty()) << target;
    expect_cors(head, "HEAD " + target);
    EXPECT_FALSE(full.has_header("Server")) << target;
    EXPECT_FALSE(head.has_header("Server")) << target;
  }
  EXPECT_FALSE(send("OPTIONS", "/v1/tasks").has_header("Server"));
  EXPECT_FALSE(post("{").has_header("Server"));
  EXPECT_FALSE(get("/v2/nothing").has_header("Server"));
  EXPECT_THAT(test::raw_exchange(port(), "GET /v1/health HTTP/9.x\r\n\r\n"), Not(HasSubstr("Server:")));
}

TEST_F(ApiServerTest, AConfiguredPathThatIsNotUtf8NeverBreaksTheDocuments) {
  config_.model.manifest = dir_.path() / "caf\xe9" / "manifest.json";
  start_server();
  const HttpReply health = get("/v1/health");
  EXPECT_EQ(health.status, 503);
  const Json document = parse_json(health.body);
  EXPECT_THAT(document.at("model").at("error").get<std::string>(), HasSubstr("caf\xef\xbf\xbd"));
  EXPECT_EQ(get("/v1/metrics").status, 200);
  EXPECT_EQ(get("/v1/capabilities").status, 200);
}

}  // namespace
}  // namespace velmo::ai
