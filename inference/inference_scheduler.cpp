/*
 * Runs every inference request of the process on one worker thread. infer queues a Request
 * carrying a promise and blocks on its future. worker_loop pops requests in order, calls the
 * engine outside the lock and fulfils the promise. stop empties the queue and fails what was left
 * in it. mutex_ guards the queue, the set of task keys in flight, the counters and both latency
 * windows. lifecycle_mutex_ is always taken first and keeps start and stop apart. infer accepts
 * nothing until a start has succeeded, and the engine lives from that start until stop has joined
 * the worker.
 */
#include "inference/inference_scheduler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/percentile.h"
#include "foundation/thread_name.h"

namespace velmo::ai {
namespace {

constexpr std::size_t kLatencyWindow = 200;  // runs, for the latencies and the queue waits

// Keeps only the newest kLatencyWindow values, so the percentiles describe the last 200 runs:
// pushing the 201st drops the oldest.
void keep_last(std::deque<double>& window, double value) {
  window.push_back(value);
  while (window.size() > kLatencyWindow) window.pop_front();
}

}  // namespace

InferenceScheduler::InferenceScheduler(EngineFactory factory, std::size_t capacity, std::shared_ptr<const Clock> clock)
    : factory_(std::move(factory)), capacity_(capacity), clock_(clock_or_system(std::move(clock))) {
  if (!factory_ || capacity_ == 0) {
    throw std::invalid_argument("invalid inference scheduler configuration");
  }
}

InferenceScheduler::~InferenceScheduler() { stop(); }

bool InferenceScheduler::start() {
  MutexLock lifecycle(lifecycle_mutex_);
  // The whole build and warm-up run under the lock: readers wait until the outcome is known.
  MutexLock lock(mutex_);
  // A second start while running leaves the engine as it is and reports success.
  if (running_) return true;
  try {
    engine_ = factory_();
    if (!engine_) throw std::runtime_error("inference factory returned null");
    engine_->warmup();
    // A successful start clears the error left by an earlier failed one.
    last_error_.clear();
    running_ = true;
    // The worker is started while mutex_ is held and only after running_ is set and the engine
    // warmed, so its first look at the queue sees the finished state.
    worker_ = start_thread<std::jthread>([this](std::stop_token token) { worker_loop(std::move(token)); });
    return true;
  } catch (const std::exception& e) {
    // A std::exception becomes last_error_ and a false return, with no engine kept. infer then
    // throws that same text.
    last_error_ = e.what();
    engine_.reset();
    running_ = false;
    return false;
  } catch (...) {
    engine_.reset();
    running_ = false;
    throw;
  }
}

bool InferenceScheduler::ready() const {
  MutexLock lock(mutex_);
  return running_ && engine_ != nullptr;
}

InferenceResult InferenceScheduler::infer(const std::string& task_key, VideoFrame frame,
                                          const std::optional<Rect>& roi) {
  // queued_ms is taken before the lock, so the measured queue wait also includes any time spent
  // waiting for mutex_.
  Request request{task_key, std::move(frame), roi, {}, clock_->steady_ms()};
  // The future is taken before the request is moved into the queue, since the promise moves with
  // it.
  std::future<InferenceResult> result = request.promise.get_future();
  {
    MutexLock lock(mutex_);
    if (!running_ || !engine_) {
      throw std::runtime_error(last_error_.empty() ? "inference scheduler is not ready" : last_error_);
    }
    // One request per task key: a second infer for a task whose request is queued or running is
    // refused, and it is not counted as dropped.
    if (in_flight_.count(task_key) != 0) {
      throw std::runtime_error("task already has an inference request in progress");
    }
    // A full queue counts a drop; for example, with capacity 4 and 4 queued, the fifth is refused.
    // The running request has already left queue_, so capacity plus one requests can be accepted
    // at once.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      throw std::runtime_error("inference scheduler queue is full");
    }
    in_flight_.insert(task_key);
    ++submitted_;
    queue_.push_back(std::move(request));
    // Woken under the lock: once the request is visible, a stop may fail it and the scheduler may
    // be destroyed, so nothing of `this` may be touched after unlocking.
    wake_.notify_one();
  }
  // Waits outside the lock. get() rethrows whatever the worker or stop stored in the promise.
  return result.get();
}

// Counters and windows are copied under the lock, and the percentiles are worked out from the
// copies after it is released.
InferenceScheduler::Statistics InferenceScheduler::statistics() const {
  Statistics stats;
  std::vector<double> latencies;
  std::vector<double> waits;
  {
    MutexLock lock(mutex_);
    stats.ready = running_ && engine_ != nullptr;
    stats.error = last_error_;
    // Engine names are read only while an engine exists; otherwise the defaults ("unavailable" and
    // empty strings) remain.
    if (engine_) {
      stats.execution_provider = engine_->execution_provider();
      stats.model = engine_->model_name();
      stats.model_version = engine_->model_version();
    }
    stats.queue_depth = queue_.size();
    stats.max_queue_depth = capacity_;
    stats.submitted = submitted_;
    stats.completed = completed_;
    stats.failed = failed_;
    stats.dropped = dropped_;
    latencies.assign(latencies_.begin(), latencies_.end());
    waits.assign(queue_waits_.begin(), queue_waits_.end());
  }
  stats.latency_p50_ms = nearest_rank_percentile(latencies, 0.5);
  stats.latency_p95_ms = nearest_rank_percentile(std::move(latencies), 0.95);
  stats.queue_wait_p50_ms = nearest_rank_percentile(waits, 0.5);
  stats.queue_wait_p95_ms = nearest_rank_percentile(std::move(waits), 0.95);
  return stats;
}

void InferenceScheduler::stop() {
  MutexLock lifecycle(lifecycle_mutex_);
  std::deque<Request> abandoned;
  std::jthread worker;
  {
    MutexLock lock(mutex_);
    // Returns at once when never started or already stopped, so the destructor may call it after
    // an explicit stop.
    if (!running_ && !worker_.joinable()) return;
    running_ = false;
    abandoned.swap(queue_);
    // Abandoned requests count as dropped. in_flight_ is cleared so their tasks may submit again
    // after a restart.
    dropped_ += abandoned.size();
    in_flight_.clear();
    worker = std::move(worker_);
    // Requested under the lock: a worker between its check and its wait cannot miss it.
    if (worker.joinable()) worker.request_stop();
  }
  wake_.notify_all();
  // A detect that is running finishes first and its caller gets the result.
  if (worker.joinable()) worker.join();
  // Promises are failed only after the join and outside the lock; each caller still waiting in
  // infer then throws.
  for (Request& request : abandoned) {
    request.promise.set_exception(std::make_exception_ptr(std::runtime_error("inference scheduler stopped")));
  }
  // The engine is moved out under the lock and destroyed when this scope ends, after the lock is
  // released and after the worker has been joined.
  std::unique_ptr<InferenceEngine> engine;
  {
    MutexLock lock(mutex_);
    engine = std::move(engine_);
  }
}

void InferenceScheduler::worker_loop(std::stop_token token) {
  set_thread_name("sched");
  for (;;) {
    std::optional<Request> request;
    InferenceEngine* engine = nullptr;
    {
      MutexLock lock(mutex_);
      wake_.wait(lock.native(),
                 [this, &token]() VELMO_REQUIRES(mutex_) { return token.stop_requested() || !queue_.empty(); });
      // Whatever still waits is failed by stop.
      if (token.stop_requested()) return;
      request.emplace(std::move(queue_.front()));
      queue_.pop_front();
      // A negative wait is recorded as 0 ms.
      keep_last(queue_waits_, static_cast<double>(std::max<std::int64_t>(0, clock_->steady_ms() - request->queued_ms)));
      // The raw pointer is used after unlocking; stop joins this thread before it moves engine_
      // away, so the pointer stays valid for the run.
      engine = engine_.get();
    }

    InferenceResult result;
    // Failures of any type go to the waiting caller unchanged and are counted as failed; the
    // latency window takes only successful runs.
    try {
      result = engine->detect(request->frame, request->roi);
    } catch (...) {
      {
        MutexLock lock(mutex_);
        ++failed_;
        // The key is released before the promise is set, so the woken caller may at once submit
        // again for the same task.
        in_flight_.erase(request->task_key);
      }
      request->promise.set_exception(std::current_exception());
      continue;
    }
    {
      MutexLock lock(mutex_);
      ++completed_;
      keep_last(latencies_, result.latency_ms);
      in_flight_.erase(request->task_key);
    }
    request->promise.set_value(std::move(result));
  }
}

}  // namespace velmo::ai
