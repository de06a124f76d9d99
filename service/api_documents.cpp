// The health, capabilities and metrics documents of the API.
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <thread>

#include "analysis/task.h"
#include "foundation/time.h"
#include "foundation/version.h"
#include "inference/cuda_runtime.h"
#include "service/api_server.h"

namespace velmo::ai {

namespace {

constexpr const char* kService = "velmo-ai";
// Both names are reported unchanged in the health and capabilities documents, so clients see the
// same service and phase in each.
constexpr const char* kPhase = "phase-three-cpu-gpu";

// tv_usec counts microseconds, so {tv_sec 3, tv_usec 500000} gives 3.5 seconds.
double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

// User plus system time of the whole process, all its threads together; a failed getrusage reports
// 0.0, which cpu_percent_average then turns into a zero figure.
double ApiServer::process_cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The CPU time spent since the server was made, over the time that passed on its clock: the
// detector's build and warm-up before it would weigh on the figure long after they are over.
double ApiServer::cpu_percent_average() const {
  // The baseline is the process CPU time read in the constructor, so the figure counts only time
  // spent after the server was made.
  const double cpu = process_cpu_seconds() - cpu_seconds_at_start_;
  const double elapsed = static_cast<double>(clock_->steady_ms() - started_ms_) / 1000.0;
  // hardware_concurrency may report 0 when it cannot tell; one thread is assumed so the division
  // stays defined.
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  // No elapsed time would divide by zero, and a failed getrusage makes cpu negative; both report
  // 0.
  if (elapsed <= 0.0 || cpu <= 0.0) return 0.0;
  // Dividing by the thread count puts the figure on a 0–100 scale for the whole machine: 8 CPU
  // seconds over 10 seconds on 4 threads gives 100 × 8 / 40 = 20.
  return 100.0 * cpu / (elapsed * threads);
}

// The package check runs once, on the first call (start() makes it), and its result is cached
// whatever it is; later calls only copy it under the lock, so a failed check stays failed.
ModelValidation ApiServer::model_validation() const {
  MutexLock lock(validation_mutex_);
  if (!cached_validation_) {
    cached_validation_ =
        validate_model_package(config_.model.manifest, config_.model.require_signature, config_.model.public_key);
  }
  return *cached_validation_;
}

Json ApiServer::health_json() const {
  const ModelValidation validation = model_validation();

  const TaskManager::Counts tasks = tasks_.counts();
  const InferenceScheduler::Statistics stats = scheduler_.statistics();

  // The model counts as ready only when the package validated and the scheduler is ready; the
  // package's error takes precedence over the scheduler's.
  const bool ready = validation.valid && stats.ready;
  const std::string& error = validation.error.empty() ? stats.error : validation.error;
  // Any failed task marks the whole service degraded even with a ready model, and the health route
  // answers 503 for anything but "ok".
  return Json{{"status", ready && tasks.failed == 0 ? "ok" : "degraded"},
              {"service", kService},
              {"version", kVelmoVersion},
              {"phase", kPhase},
              {"time", unix_millis()},
              {"model",
               {{"ready", ready},
                {"name", validation.manifest.name},
                {"version", validation.manifest.version},
                {"error", error},
                {"execution_provider", stats.execution_provider}}},
              {"active_tasks", static_cast<std::uint64_t>(tasks.tasks)}};
}

// Limits come straight from the configuration, so they show what was configured rather than what
// is in use.
Json ApiServer::capabilities_json() const {
  const InferenceScheduler::Statistics stats = scheduler_.statistics();
  return Json{{"service", kService},
              {"version", kVelmoVersion},
              {"phase", kPhase},
              {"max_active_tasks", static_cast<std::uint64_t>(tasks_.capacity())},
              {"stream_protocols", {"rtsp", "rtsps"}},
              {"stream_roles", {"auto", "sub", "main", "custom"}},
              {"rules", Json::array({rule_type_name(RuleType::intrusion)})},
              {"features",
               {{"scene_change", true},
                {"person_detection", true},
                {"tracking", true},
                {"http_events", true},
                {"websocket_detections", true},
                {"multi_channel", true},
                {"shared_inference_scheduler", true},
                {"stream_role_selection", true},
                {"gpu_inference", stats.execution_provider == "CUDAExecutionProvider"},
                {"cuda_runtime_pack_required", true},
                {"cuda_runtime_pack_installed", cuda_runtime_pack_installed()}}},
              {"limits",
               {{"max_channels", config_.ai.max_channels},
                {"max_queue_frames", config_.ai.max_queue_frames},
                {"inference_fps", config_.ai.inference_fps},
                {"active_fps", config_.ai.active_fps},
                {"idle_fps", config_.ai.idle_fps}}}};
}

Json ApiServer::metrics_json() const {
  Json tasks = Json::array();
  // Only each task's statistics are taken from its snapshot, so no stream or callback URL reaches
  // this document.
  for (const auto& snapshot : tasks_.list()) {
    tasks.push_back(Json{{"task_id", snapshot.config.task_id},
                         {"stream_id", snapshot.config.stream_id},
                         {"phase", task_phase_name(snapshot.phase)},
                         {"statistics", task_snapshot_json(snapshot).at("statistics")}});
  }
  const InferenceScheduler::Statistics stats = scheduler_.statistics();
  Json document;
  document["time"] = unix_millis();
  document["process"] =
      Json{{"cpu_percent_average", cpu_percent_average()}, {"working_set_bytes", static_cast<std::uint64_t>(0)}};
  // The count comes from a separate call after the task list was read, so the two may disagree
  // while tasks come and go.
  document["active_channels"] = static_cast<std::uint64_t>(tasks_.size());
  document["max_channels"] = static_cast<std::uint64_t>(tasks_.capacity());
  document["inference"] = Json{{"ready", stats.ready},
                               {"error", stats.error},
                               {"execution_provider", stats.execution_provider},
                               {"model", stats.model},
                               {"model_version", stats.model_version},
                               {"queue_depth", stats.queue_depth},
                               {"max_queue_depth", stats.max_queue_depth},
                               {"submitted", stats.submitted},
                               {"completed", stats.completed},
                               {"failed", stats.failed},
                               {"dropped", stats.dropped},
                               {"latency_p50_ms", stats.latency_p50_ms},
                               {"latency_p95_ms", stats.latency_p95_ms},
                               {"queue_wait_p50_ms", stats.queue_wait_p50_ms},
                               {"queue_wait_p95_ms", stats.queue_wait_p95_ms}};
  document["tasks"] = std::move(tasks);
  return document;
}

// The whole health document is built just to read model.ready, so this sees the same cached
// validation and scheduler state as health.
bool ApiServer::model_ready() const {
  const Json health = health_json();
  return health.at("model").at("ready").get<bool>();
}

}  // namespace velmo::ai
