/*
 * Carries out the device policy declared in the header. The constructor picks a CPU or CUDA inner
 * engine from the device setting and the backend's CUDA answer. warmup and detect forward to that
 * engine; on the automatic device only, when a CUDA engine throws, they install a CPU engine and
 * retry once. Engines come only from the backend's make_engine and are installed by install, which
 * swaps engine_ and the name copies together under names_mutex_. The three accessors read only
 * those copies, so they never touch engine_.
 */
#include "inference/auto_provider_engine.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/log.h"
#include "inference/cuda_runtime.h"
#include "inference/onnx_engine.h"

namespace velmo::ai {

// Both lambdas capture their own copy of `providers`, so the backend stays usable after the
// caller's list is gone.
AutoProviderEngine::Backend AutoProviderEngine::onnx_backend(const ExecutionProviderList& providers) {
  // Both ask the same list, anew on every call.
  auto make_engine = [providers](const std::filesystem::path& manifest, const std::filesystem::path& public_key,
                                 bool require_signature, ExecutionProvider provider,
                                 int threads) -> std::unique_ptr<InferenceEngine> {
    return std::make_unique<OnnxEngine>(manifest, public_key, require_signature, provider, threads, providers);
  };
  auto cuda_available = [providers] { return cuda_provider_offered(providers); };
  return Backend{std::move(make_engine), std::move(cuda_available)};
}

// The text is turned into an InferenceDevice first, with the key name used in the error for
// unknown text; the typed constructor then does all the work.
AutoProviderEngine::AutoProviderEngine(ModelConfig config, bool require_signature, std::string_view device, int threads,
                                       Backend backend)
    : AutoProviderEngine(std::move(config), require_signature, require_inference_device(device, "AI.Device"), threads,
                         std::move(backend)) {}

AutoProviderEngine::AutoProviderEngine(ModelConfig config, bool require_signature, InferenceDevice device, int threads,
                                       Backend backend)
    : config_(std::move(config)),
      require_signature_(require_signature),
      device_(device),
      threads_(threads > 0 ? threads : 1),
      backend_(std::move(backend)) {
  // Both functions are called below without further checks, so an empty one is refused before any
  // engine is built.
  if (!backend_.make_engine || !backend_.cuda_available) {
    throw std::invalid_argument("invalid inference engine backend");
  }
  // gpu never falls back: a missing CUDA provider is reported with the runtime pack message, and a
  // failing CUDA build in use_gpu reaches the caller unchanged.
  if (device_ == InferenceDevice::gpu) {
    if (!backend_.cuda_available()) {
      throw std::runtime_error(
          cuda_runtime_failure_message("GPU was requested but CUDAExecutionProvider is unavailable"));
    }
    use_gpu();
  } else if (device_ == InferenceDevice::automatic) {
    // automatic: a CUDA build that throws any std::exception is logged and replaced by a CPU
    // build. When CUDA is not offered at all, the CPU engine is used without a warning.
    bool on_gpu = false;
    if (backend_.cuda_available()) {
      try {
        use_gpu();
        on_gpu = true;
      } catch (const std::exception& e) {
        log(LogLevel::warn, "inference: CUDA initialization failed, falling back to CPU", {{"err", e.what()}});
      }
    }
    if (!on_gpu) use_cpu();
  } else {
    use_cpu();
  }
}

AutoProviderEngine::~AutoProviderEngine() = default;

void AutoProviderEngine::warmup() {
  try {
    engine_->warmup();
  } catch (const std::exception& e) {
    // Only a CUDA engine on the automatic device is replaced. Any other failure, including that of
    // an engine that is already on CPU, is rethrown as it was.
    if (device_ != InferenceDevice::automatic || !current_is_cuda()) throw;
    log(LogLevel::warn, "inference: CUDA warmup failed, falling back to CPU", {{"err", e.what()}});
    use_cpu();
    engine_->warmup();
  }
  // The names are copied again after a successful warm-up, so the accessors reflect whichever
  // engine is current now.
  refresh_names();
}

InferenceResult AutoProviderEngine::detect(const VideoFrame& frame, const std::optional<Rect>& region) {
  try {
    return engine_->detect(frame, region);
  } catch (const std::exception& e) {
    // Once the CPU engine is installed, current_is_cuda is false, so every later failure on this
    // engine is rethrown instead of triggering another swap.
    if (device_ != InferenceDevice::automatic || !current_is_cuda()) throw;
    log(LogLevel::warn, "inference: CUDA inference failed, falling back to CPU", {{"err", e.what()}});
  }
  // Retried outside the handler; a failure of the CPU build, warm-up or run reaches the caller as is.
  use_cpu();
  // The fresh CPU engine gets the same warm-up as any engine before the frame is retried on it.
  engine_->warmup();
  refresh_names();
  return engine_->detect(frame, region);
}

std::string AutoProviderEngine::execution_provider() const {
  MutexLock lock(names_mutex_);
  return provider_;
}

std::string AutoProviderEngine::model_name() const {
  MutexLock lock(names_mutex_);
  return name_;
}

std::string AutoProviderEngine::model_version() const {
  MutexLock lock(names_mutex_);
  return version_;
}

void AutoProviderEngine::use_gpu() { install(make_gpu()); }

void AutoProviderEngine::use_cpu() { install(make_cpu()); }

std::unique_ptr<InferenceEngine> AutoProviderEngine::make_gpu() const {
  // The GPU package may be a separate export; manifest and key fall back to the CPU ones independently.
  const std::filesystem::path& manifest = config_.gpu_manifest.empty() ? config_.manifest : config_.gpu_manifest;
  // The two settings fall back independently. For example, with gpu_manifest set and
  // gpu_public_key empty, the GPU manifest is checked with the CPU key.
  const std::filesystem::path& key = config_.gpu_public_key.empty() ? config_.public_key : config_.gpu_public_key;
  auto engine = backend_.make_engine(manifest, key, require_signature_, ExecutionProvider::cuda, threads_);
  // warmup, detect and current_is_cuda dereference engine_ without checks, so a null engine from
  // the backend is refused here.
  if (!engine) throw std::runtime_error("inference engine backend returned null");
  return engine;
}

std::unique_ptr<InferenceEngine> AutoProviderEngine::make_cpu() const {
  auto engine =
      backend_.make_engine(config_.manifest, config_.public_key, require_signature_, ExecutionProvider::cpu, threads_);
  if (!engine) throw std::runtime_error("inference engine backend returned null");
  return engine;
}

// The inner engine's own provider name is asked rather than device_, since on the automatic device
// the engine may be either one.
bool AutoProviderEngine::current_is_cuda() const {
  return engine_->execution_provider() == execution_provider_name(ExecutionProvider::cuda);
}

void AutoProviderEngine::install(std::unique_ptr<InferenceEngine> next) {
  // The names are read from `next` before the lock is taken, so calls into the new engine never
  // hold up the accessors.
  std::string provider = next->execution_provider();
  std::string name = next->model_name();
  std::string version = next->model_version();
  {
    MutexLock lock(names_mutex_);
    engine_.swap(next);
    provider_ = std::move(provider);
    name_ = std::move(name);
    version_ = std::move(version);
  }
  // `next` now holds the previous engine; it is destroyed here, outside the lock.
}

// engine_ is read without the lock. Only warmup and detect call this, and they may not overlap the
// other calls that change the engine.
void AutoProviderEngine::refresh_names() {
  std::string provider = engine_->execution_provider();
  std::string name = engine_->model_name();
  std::string version = engine_->model_version();
  MutexLock lock(names_mutex_);
  provider_ = std::move(provider);
  name_ = std::move(name);
  version_ = std::move(version);
}

}  // namespace velmo::ai
