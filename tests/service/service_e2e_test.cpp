// The whole service as a real process: a signed generated model, a loopback RTSP camera, a task
// created over HTTP, detections over WebSocket, events posted to a callback, clean shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/event_sink/http_event_sink.h"
#include "foundation/json.h"
#include "tests/support/hostile_camera.h"
#include "tests/support/http_client.h"
#include "tests/support/http_receiver.h"
#include "tests/support/rtsp_server.h"
#include "tests/support/test_models.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace velmo::ai {
namespace {

using namespace std::chrono_literals;

std::string service_config(const test::ModelPackage& package, int port, const std::string& extra = "") {
  return "[Server]\nPort = " + std::to_string(port) +
         "\n[AI]\nEnabled = true\nDevice = \"cpu\"\nDecodeMode = \"all\"\nHardwareDecode = \"off\"\n"
         "ActiveFPS = 5\nInferenceFPS = 5\n" +
         extra + "[Model]\nManifest = \"" + package.manifest.native() + "\"\nPublicKey = \"" +
         package.public_key.native() + "\"\n";
}

Json ball_task(const std::string& url, const std::string& callback, const std::string& task_id = "cam1",
               const std::string& stream_id = "stream-1") {
  return Json{{"task_id", task_id},
              {"stream_id", stream_id},
              {"stream_url", url},
              {"callback_url", callback},
              {"fps", 5},
              {"scene",
               {{"change_threshold", 0.002},
                {"blur_threshold", 0.0},
                {"trigger_ms", 0},
                {"cooldown_ms", 0},
                {"hold_ms", 2000}}},
              {"rules",
               Json::array({{{"type", "intrusion"},
                             {"zones", Json::array({Json::array({{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}})})},
                             {"min_duration_ms", 0},
                             {"min_hits", 2},
                             {"lost_timeout_ms", 5000}}})}};
}

bool health_ready(int port) {
  try {
    test::HttpReply reply = test::http_get(port, "/v1/health");
    return reply.status != 0;  // answered at all (503 while the model is not ready)
  } catch (...) {
    return false;
  }
}

TEST(ServiceEndToEnd, TaskRunsFromHttpToWebSocketAndCallback) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  const int port = test::free_tcp_port();
  test::write_file(dir / "config.toml", service_config(package, port));

  test::RtspServerOptions camera;
  camera.fps = 10;
  test::RtspTestServer rtsp(camera);
  test::HttpReceiver receiver;

  test::TempDir home;  // ONNX Runtime's telemetry stays off even where the environment asks for it
  test::ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", home.path()}, {"ORT_DISABLE_TELEMETRY", "0"}};
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();
  // Health may be answered a moment before the line is written.
  EXPECT_TRUE(test::eventually(
      [&] { return service.stderr_so_far().find("msg=\"api: server listening\"") != std::string::npos; }, 5s));

  test::WsClient ws(port, "/v1/streams/stream-1/detections");
  ASSERT_TRUE(ws.wait_for_messages(1));  // the greeting

  test::HttpCall create;
  create.method = "POST";
  create.target = "/v1/tasks";
  create.body = dump_json(ball_task(rtsp.live_url(), receiver.url("/v1/events")));
  create.headers = {{"Content-Type", "application/json"}};
  test::HttpReply created = test::http_call(port, create);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Access-Control-Allow-Origin"), "*");

  // The ball is a bright disc: the generated detector reports it as a person.
  ASSERT_TRUE(ws.wait_for_messages(3, 30s)) << service.stderr_so_far();
  Json message = parse_json(ws.messages().back());
  EXPECT_EQ(message.value("type", ""), "detections");
  EXPECT_EQ(message.value("stream_id", ""), "stream-1");

  ASSERT_TRUE(receiver.wait_for_requests(1, 30s));
  bool intrusion_started = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& request : receiver.requests()) {
          Json event = parse_json(request.body);
          if (event.value("event_state", "") == "started" && event.value("event_type", "") != "scene_change") {
            intrusion_started = true;
          }
        }
        return intrusion_started;
      },
      30s))
      << dump_json(parse_json(receiver.requests().front().body));

  test::HttpReply listed = test::http_get(port, "/v1/tasks");
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"cam1\""), std::string::npos);

  // Every event the task published is accounted for: delivered, dropped for a reason, or queued.
  const Json stats = parse_json(test::http_get(port, "/v1/tasks/cam1").body).at("statistics");
  const auto count = [&](const char* key) { return stats.at(key).get<std::uint64_t>(); };
  EXPECT_GE(count("events_delivered"), 1u) << stats;
  EXPECT_EQ(count("events_published"), count("events_delivered") + count("events_dropped") + count("events_queued"))
      << stats;
  std::uint64_t by_reason = 0;
  for (const auto& [reason, n] : stats.at("events_dropped_by_reason").items()) by_reason += n.get<std::uint64_t>();
  EXPECT_EQ(by_reason, count("events_dropped")) << stats;

  test::HttpCall remove;
  remove.method = "DELETE";
  remove.target = "/v1/tasks/cam1";
  test::HttpReply removed = test::http_call(port, remove);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(parse_json(removed.body), Json({{"deleted", true}}));
  EXPECT_EQ(test::http_get(port, "/v1/tasks/cam1").status, 404);

  service.send_signal(SIGTERM);
  ASSERT_TRUE(service.wait(20s));
  EXPECT_EQ(service.result().exit_code, 0) << service.result().err;
  EXPECT_NE(service.result().err.find("msg=\"cli: shutdown requested\""), std::string::npos);
  EXPECT_TRUE(ws.wait_closed(5s));
  EXPECT_EQ(ws.close_code().value_or(0), 1000);
  // Nothing was written under the home folder, and every line on standard error is ours.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_TRUE(test::all_log_lines(service.result().err)) << service.result().err;
}

// The real pedestrian clip with the HOG people detector: the service tracks people and raises an
// intrusion that starts and ends as someone crosses the walkway zone.
TEST(ServiceEndToEnd, PeopleOfThePedestrianClipAreTrackedThroughAnIntrusionZone) {
  ASSERT_TRUE(test::RtspTestServer::media_available()) << "run scripts/install-deps.sh";
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "hog_people");
  const int port = test::free_tcp_port();
  // One inference thread keeps the service quick under ThreadSanitizer, which spends minutes on
  // the (suppressed) accesses of ONNX Runtime's pool to the detector's large buffers.
  test::write_file(dir / "config.toml", service_config(package, port, "InferenceThreads = 1\n"));
  test::RtspTestServer rtsp;
  test::HttpReceiver receiver;
  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();
  test::WsClient ws(port, "/v1/streams/walkway/detections");
  ASSERT_TRUE(ws.wait_for_messages(1));  // the greeting

  // The right-hand part of the walkway, where people cross from the first seconds of the clip on.
  const Json task{
      {"task_id", "walkway"},
      {"stream_id", "walkway"},
      {"stream_url", rtsp.file_url()},
      {"callback_url", receiver.url("/v1/events")},
      {"fps", 10},
      {"scene", {{"change_threshold", 0.002}, {"blur_threshold", 0.0}, {"trigger_ms", 0}, {"cooldown_ms", 0}}},
      {"rules",
       Json::array({{{"type", "intrusion"},
                     {"zones", Json::array({Json::array({{0.55, 0.40}, {0.93, 0.37}, {1.0, 0.84}, {0.72, 0.70}})})},
                     {"min_duration_ms", 1000},
                     {"min_hits", 2}}})}};
  test::HttpCall create;
  create.method = "POST";
  create.target = "/v1/tasks";
  create.body = dump_json(task);
  create.headers = {{"Content-Type", "application/json"}};
  test::HttpReply created = test::http_call(port, create);
  ASSERT_EQ(created.status, 201) << created.body;

  // Detection messages carry tracked people: upright boxes a few percent of the picture wide.
  size_t people = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        people = 0;
        for (const std::string& text : ws.messages()) {
          const Json message = parse_json(text);
          if (message.value("type", "") != "detections") continue;
          for (const Json& box : message.at("boxes")) {
            const Json& r = box.at("box");
            const double w = r.at("w").get<double>(), h = r.at("h").get<double>();
            EXPECT_EQ(box.at("label"), "person");
            EXPECT_EQ(box.at("track_id").get<std::string>().rfind("track-", 0), 0U) << box;
            EXPECT_GT(h * 576, w * 768) << box;  // taller than wide, in pixels
            EXPECT_LT(w, 0.15) << box;
            ++people;
          }
        }
        return people >= 20;
      },
      60s))
      << people << " people so far\n"
      << service.stderr_so_far();

#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the detector takes seconds a frame, too few runs for the tracker and
  // the rule to follow anyone through the zone while the clip plays.
  GTEST_SKIP() << "intrusions on the clip need the detector at its normal speed";
#endif
  // One person's intrusion, from its start to its end: the events by the track ids of their boxes.
  const auto intrusions = [&](const std::string& state) {
    std::map<std::string, Json> found;
    for (const auto& request : receiver.requests()) {
      const Json event = parse_json(request.body);
      if (event.value("event_type", "") == "intrusion" && event.value("event_state", "") == state) {
        for (const Json& box : event.at("boxes")) found[box.value("track_id", "")] = event;
      }
    }
    return found;
  };
  const auto ended_pair = [&]() -> std::optional<Json> {
    const auto started = intrusions("started");
    for (const auto& [track, event] : intrusions("ended")) {
      if (started.count(track) != 0) return event;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(test::eventually([&] { return !intrusions("started").empty(); }, 90s))
      << receiver.request_count() << " events\n"
      << service.stderr_so_far();
  if (!test::eventually([&] { return ended_pair().has_value(); }, 30s)) {
    // A slow build (a sanitizer's) may see nobody leave the zone in time: stopping the task ends
    // the open intrusions.
    test::HttpCall remove;
    remove.method = "DELETE";
    remove.target = "/v1/tasks/walkway";
    EXPECT_EQ(test::http_call(port, remove).status, 200);
  }
  ASSERT_TRUE(test::eventually([&] { return ended_pair().has_value(); }, 30s))
      << receiver.request_count() << " events\n"
      << service.stderr_so_far();
  const Json ended = *ended_pair();
  EXPECT_GE(ended.value("ended_at", 0L), ended.value("started_at", 0L) + 1000) << ended;
  EXPECT_FALSE(ended.at("boxes").empty()) << ended;

  service.send_signal(SIGTERM);
  ASSERT_TRUE(service.wait(20s));
  EXPECT_EQ(service.result().exit_code, 0) << service.result().err;
}

TEST(ServiceEndToEnd, BadModelPackageKeepsServingWithTheModelNotReady) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  test::write_file(package.signature, std::string(64, '\0'));  // no longer matches the manifest
  const int port = test::free_tcp_port();
  test::write_file(dir / "config.toml", service_config(package, port));

  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();
  EXPECT_NE(service.stderr_so_far().find("level=WARN msg=\"inference: shared scheduler unavailable\" err="),
            std::string::npos)
      << service.stderr_so_far();

  test::HttpCall create;
  create.method = "POST";
  create.target = "/v1/tasks";
  create.body = dump_json(ball_task("rtsp://127.0.0.1:1/x", "http://127.0.0.1:1/v1/events"));
  test::HttpReply reply = test::http_call(port, create);
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("model_unavailable"), std::string::npos);

  service.send_signal(SIGINT);
  ASSERT_TRUE(service.wait(20s));
  EXPECT_EQ(service.result().exit_code, 0);
}

TEST(ServiceEndToEnd, PortInUseEndsWithStatusOne) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  test::HttpReceiver occupier;  // holds a listening socket on 127.0.0.1
  test::write_file(dir / "config.toml", service_config(package, occupier.port()));
  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ProcessResult r = test::run_process({VELMO_AI_BIN, "--config", "config.toml"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");  // no usage text for a failed bind
  EXPECT_NE(r.err.find("msg=\"api: bind failed\""), std::string::npos) << r.err;
}

// Every task's callback receiver takes the event and never answers, and every stream has clients
// that never read nor answer the close: the drain and the close handshake run side by side, so
// shutdown ends within the event sinks' drain budget and a little more, not the two together.
TEST(ServiceEndToEnd, ShutdownIsBoundedWithHangingCallbacksAndStalledClients) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  const int port = test::free_tcp_port();
  test::write_file(dir / "config.toml", service_config(package, port, "MaxChannels = 4\n"));

  test::RtspServerOptions camera;
  camera.fps = 10;
  test::RtspTestServer rtsp(camera);
  test::HttpReceiver receiver;
  test::Reply hang;
  hang.hold = true;
  receiver.reply_with(hang);

  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();

  test::WsClientOptions stalled;
  stalled.read = false;
  stalled.receive_buffer = 4096;
  std::vector<std::unique_ptr<test::WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    for (int k = 0; k < 2; ++k) {
      clients.push_back(std::make_unique<test::WsClient>(port, "/v1/streams/stream-" + n + "/detections", stalled));
    }
    test::HttpCall create;
    create.method = "POST";
    create.target = "/v1/tasks";
    create.body = dump_json(ball_task(rtsp.live_url(), receiver.url("/v1/events"), "cam" + n, "stream-" + n));
    ASSERT_EQ(test::http_call(port, create).status, 201);
  }
  // Each task's delivery is stuck on its first event.
  ASSERT_TRUE(test::eventually([&] { return receiver.held_count() >= 4; }, 60s)) << service.stderr_so_far();

  const auto began = std::chrono::steady_clock::now();
  service.send_signal(SIGTERM);
  ASSERT_TRUE(
      test::eventually([&] { return service.stderr_so_far().find("cli: shutdown requested") != std::string::npos; },
                       5s));
  test::HttpCall late;
  late.method = "POST";
  late.target = "/v1/tasks";
  late.body = dump_json(ball_task(rtsp.live_url(), receiver.url("/v1/events"), "late", "late"));
  try {
    const test::HttpReply refused = test::http_call(port, late);
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("\"shutting_down\""), std::string::npos) << refused.body;
  } catch (const std::runtime_error&) {
    // The server was already gone: no task could start either.
  }

  ASSERT_TRUE(service.wait(60s));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(service.result().exit_code, 0) << service.result().err;
  EXPECT_LT(took, kEventSinkDrainBudget + 1s) << service.result().err;
  receiver.release();
}

// Tasks are refused from the signal on, not from the main thread's next look at it.
TEST(ServiceEndToEnd, NoTaskIsCreatedAfterTheShutdownSignal) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  const int port = test::free_tcp_port();
  test::write_file(dir / "config.toml", service_config(package, port, "MaxChannels = 64\n"));
  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();

  service.send_signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - signalled < 150ms; ++i) {
    test::HttpCall late;
    late.method = "POST";
    late.target = "/v1/tasks";
    late.body = dump_json(ball_task("rtsp://127.0.0.1:1/x", "", "t" + std::to_string(i), "s" + std::to_string(i)));
    try {
      const test::HttpReply reply = test::http_call(port, late);
      ASSERT_NE(reply.body.find("\"shutting_down\""), std::string::npos) << i << ": " << reply.body;
    } catch (const std::runtime_error&) {
      break;  // the server is gone: nothing more can start
    }
  }
  ASSERT_TRUE(service.wait(20s));
  EXPECT_EQ(service.result().exit_code, 0) << service.result().err;
}

// Cameras that misbehave, all in one service: one that floods a picture that never ends, one whose
// description claims 1.5 GB, one that refuses the login and one without video. The service grows
// by a few hundred MB at most, each task names its camera's fault in its status within 25 s, and
// the camera that refuses the login is asked a few times, not twice a second.
TEST(ServiceEndToEnd, MisbehavingCamerasAreBoundedNamedAndAskedLessOften) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  const int port = test::free_tcp_port();
  test::write_file(dir / "config.toml", service_config(package, port));
  test::HostileCamera::Options cameras;
  cameras.flood_after_s = 3.0;
  test::HostileCamera camera(cameras);
  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();
  const long long before_kb = test::process_memory_kb(service.pid(), "VmRSS");

  struct Case {
    std::string id;
    std::string path;
    std::string cause;
    bool named = false;
  };
  std::vector<Case> cases = {{"flood", "/flood", "access unit over 64 MiB"},
                             {"huge", "/huge-describe", "camera's description unreadable (over 128 MiB)"},
                             {"locked", "/unauthorized", "camera answered 401 Unauthorized"},
                             {"mute", "/no-video", "no video stream in the camera's description"}};
  for (const Case& c : cases) {
    test::HttpCall create;
    create.method = "POST";
    create.target = "/v1/tasks";
    create.body = dump_json(Json{{"task_id", c.id}, {"stream_id", c.id}, {"stream_url", camera.url(c.path)}});
    create.headers = {{"Content-Type", "application/json"}};
    ASSERT_EQ(test::http_call(port, create).status, 201);
  }
  const auto created = std::chrono::steady_clock::now();
  Json locked;
  while (std::chrono::steady_clock::now() < created + 25s) {
    for (Case& c : cases) {
      const test::HttpReply reply = test::http_get(port, "/v1/tasks/" + c.id);
      ASSERT_EQ(reply.status, 200) << reply.body;
      const Json status = parse_json(reply.body);
      // A build too slow to gather 64 MiB within the read deadline meets that first.
      const std::string cause = status.value("last_error", "");
      if (cause == c.cause || (c.id == "flood" && cause == "no packet for 10 s")) c.named = true;
      if (c.id == "locked") locked = status;
    }
    std::this_thread::sleep_for(250ms);
  }
  const long long peak_kb = test::process_memory_kb(service.pid(), "VmHWM");

  for (const Case& c : cases) EXPECT_TRUE(c.named) << c.id << " never said: " << c.cause;
  EXPECT_EQ(locked.value("phase", ""), "connecting");
  EXPECT_EQ(locked.value("error", ""), "camera answered 401 Unauthorized") << "never open: no stream to reopen";
  // Three quick attempts, then 10 s and 20 s apart; FFmpeg asks twice an attempt.
  EXPECT_LE(camera.requests("DESCRIBE", "/unauthorized"), 10u);
  const long long bound_kb = test::memory_growth_bound_kb(512 * 1024);
  EXPECT_LT(peak_kb - before_kb, bound_kb) << "grew by " << (peak_kb - before_kb) / 1024 << " MB";

  service.send_signal(SIGTERM);
  ASSERT_TRUE(service.wait(20s));
  EXPECT_EQ(service.result().exit_code, 0) << service.result().err;
}

// Cameras that send no RTSP status line, one that speaks UDP only and an rtsps one with a
// self-signed certificate, in one service: each task names what happened, and the rtsps one says
// (in its status, and once in the log) that its certificate was not verified. Deleting a streaming
// task, over rtsp or rtsps, and stopping the service, tear the camera's sessions down.
TEST(ServiceEndToEnd, CamerasAreNamedByWhatHappenedAndStoppedTasksTearTheirSessionsDown) {
  test::TempDir dir;
  test::ModelPackage package = test::write_signed_package(dir / "model", "bright_dets");
  const int port = test::free_tcp_port();
  test::write_file(dir / "config.toml", service_config(package, port, "MaxChannels = 8\n"));
  test::HostileCamera camera;
  test::ProcessOptions options;
  options.cwd = dir.path();
  test::ChildProcess service({VELMO_AI_BIN, "--config", "config.toml"}, options);
  ASSERT_TRUE(test::eventually([&] { return health_ready(port); }, 20s)) << service.stderr_so_far();
  struct Case {
    std::string id, url, cause;  // no cause: the stream runs
    std::string tls = "none";
  };
  const std::vector<Case> cases = {
      {"mute", camera.url("/mute"), "camera did not answer within 5 s"},
      {"closing", camera.url("/close"), "camera closed the connection"},
      {"web", camera.url("/not-rtsp"), "camera's answer is not RTSP"},
      {"udp", camera.url("/udp-only"),
       "camera refuses RTSP over TCP (461 Unsupported Transport); only TCP is supported"},
      {"tls", camera.tls_url("/unauthorized"), "camera answered 401 Unauthorized", "certificate not verified"},
      {"deleted", camera.url("/relay?deleted"), ""},
      {"deleted-tls", camera.tls_url("/relay?tls-deleted"), "", "certificate not verified"},
      {"kept", camera.url("/relay?kept"), ""},
  };
  std::map<std::string, Json> last;
  for (const Case& c : cases) {
    const Json task{{"task_id", c.id}, {"stream_id", c.id}, {"stream_url", c.url}};
    ASSERT_EQ(
        test::http_call(port, {"POST", "/v1/tasks", dump_json(task), {{"Content-Type", "application/json"}}}).status,
        201);
  }
  const bool named = test::eventually(
      [&] {
        std::size_t done = 0;
        for (const Case& c : cases) {
          Json& seen = last.try_emplace(c.id, Json::object()).first->second;
          if (c.cause.empty() || seen.value("last_error", "") != c.cause) {
            seen = parse_json(test::http_get(port, "/v1/tasks/" + c.id).body);
          }
          done += c.cause.empty() ? seen.value("phase", "") == "running" : seen.value("last_error", "") == c.cause;
        }
        return done == cases.size();
      },
      20s);
  for (const Case& c : cases) {
    EXPECT_EQ(last[c.id].value("last_error", ""), c.cause) << c.id;
    EXPECT_EQ(last[c.id].value("stream_tls", ""), c.tls) << c.id;
  }
  ASSERT_TRUE(named);

  for (const char* id : {"deleted", "deleted-tls"}) {
    EXPECT_EQ(test::http_call(port, {"DELETE", std::string("/v1/tasks/") + id, "", {}}).status, 200);
    const std::string path = id == std::string("deleted") ? "/relay?deleted" : "/relay?tls-deleted";
    EXPECT_TRUE(test::eventually([&] { return camera.requests("TEARDOWN", path, "5ca1ab1e") == 1; }, 2s)) << id;
  }
  service.send_signal(SIGTERM);
  ASSERT_TRUE(service.wait(20s));
  EXPECT_EQ(service.result().exit_code, 0) << service.result().err;
  EXPECT_EQ(camera.requests("TEARDOWN", "/relay?kept"), 1u) << "the task left at shutdown";
  const std::string& log = service.result().err;
  const std::size_t warned = log.find("msg=\"decoder: camera certificate not verified\" task_id=\"tls\"");
  EXPECT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find("msg=\"decoder: camera certificate not verified\" task_id=\"tls\"", warned + 1), std::string::npos)
      << "once";
}

}  // namespace
}  // namespace velmo::ai
