#pragma once

#include <onnxruntime_cxx_api.h>

namespace velmo::ai {

// The ONNX Runtime environment every engine (and every test that runs a model itself) is built
// on. Its usage telemetry is off: ONNX Runtime reads ORT_DISABLE_TELEMETRY when an environment is
// created (not when it is loaded), and this unit sets it to "1", whatever the process was started
// with, while the program starts, before main: the library looks up no name, writes nothing under
// the home folder and has no upload to wait for at exit. Its messages (warnings and above) become
// our log lines: "inference: onnxruntime message" with `severity`, `place` (its code location) and
// `text`. Throws std::runtime_error when the variable cannot be set.
Ort::Env make_onnx_environment();

}  // namespace velmo::ai
