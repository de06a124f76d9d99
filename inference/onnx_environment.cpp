#include "inference/onnx_environment.h"

#include <cstdlib>
#include <stdexcept>

#include "foundation/log.h"

namespace velmo::ai {
namespace {

constexpr const char* kTelemetryVariable = "ORT_DISABLE_TELEMETRY";

// Once per process. setenv must not race a getenv on another thread, so the first call is made
// while the program starts, before main and its threads.
bool telemetry_disabled() {
  static const bool disabled = [] {
    return ::setenv(kTelemetryVariable, "1", 1) == 0;  // NOLINT(concurrency-mt-unsafe): before main, see above
  }();
  return disabled;
}

[[maybe_unused]] const bool g_telemetry_disabled_at_start = telemetry_disabled();

LogLevel our_level(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: return LogLevel::debug;
    case ORT_LOGGING_LEVEL_INFO: return LogLevel::info;
    case ORT_LOGGING_LEVEL_WARNING: return LogLevel::warn;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: break;
  }
  return LogLevel::error;
}

const char* severity_name(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: return "verbose";
    case ORT_LOGGING_LEVEL_INFO: return "info";
    case ORT_LOGGING_LEVEL_WARNING: return "warning";
    case ORT_LOGGING_LEVEL_ERROR: return "error";
    case ORT_LOGGING_LEVEL_FATAL: return "fatal";
  }
  return "unknown";
}

// Called by the runtime on any of its threads; nothing may leave it.
void ORT_API_CALL forward_message(void*, OrtLoggingLevel severity, const char*, const char*, const char* code_location,
                                  const char* message) noexcept {
  try {
    log(our_level(severity), "inference: onnxruntime message",
        {{"severity", severity_name(severity)},
         {"place", code_location != nullptr ? code_location : ""},
         {"text", message != nullptr ? message : ""}});
  } catch (...) {
  }
}

}  // namespace

Ort::Env make_onnx_environment() {
  if (!telemetry_disabled()) throw std::runtime_error("cannot turn ONNX Runtime's telemetry off");
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "velmo-ai", &forward_message, nullptr);
  env.DisableTelemetryEvents();
  return env;
}

}  // namespace velmo::ai
