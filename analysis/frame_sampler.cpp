/*
 * Implements frame sampling on monotonic milliseconds. sampling_slot is the pure rule that decides
 * whether a frame is due and which slot it takes, and SamplingGate keeps one thread's last slot
 * and applies that rule. SharedSamplingGate puts such a gate behind one mutex: wants, on the
 * producer side, learns the picture spacing and moves its own handed slot toward the phase, while
 * accept, on the consumer side, goes through the inner gate. LatestFrameQueue is a bounded deque
 * under a mutex whose condition variable wakes the consumer on each push and on close.
 */
#include "analysis/frame_sampler.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "foundation/errors.h"
#include "foundation/time.h"

namespace velmo::ai {

SamplingGate::SamplingGate(int idle_fps, int active_fps) : idle_fps_(idle_fps), active_fps_(active_fps) {
  if (idle_fps <= 0 || active_fps <= 0) throw std::invalid_argument("sampling FPS must be positive");
}

std::optional<std::int64_t> sampling_slot(std::int64_t slot_ms, std::int64_t now_ms, std::int64_t interval_ms,
                                          std::int64_t frame_period_ms) {
  if (slot_ms == 0) return now_ms;
  // With 25 fps pictures (a period of 40) and a 1000 ms interval the allowance is 20; with a 500
  // ms picture period and a 100 ms interval it is clamped to 50.
  const std::int64_t allowance = std::clamp<std::int64_t>(frame_period_ms / 2, 0, interval_ms / 2);
  const std::int64_t due = slot_ms + interval_ms;
  if (now_ms < due - allowance) return std::nullopt;
  // With slot 1000, interval 1000 and allowance 20, due is 2000: a frame at 1975 is refused, one
  // at 1990 takes 2000 and keeps the schedule, and one at 2030 restarts it at 2030.
  return now_ms - due > allowance ? now_ms : due;
}

std::int64_t SamplingGate::interval_ms(bool active) const {
  return 1000 / std::max(1, active ? active_fps_ : idle_fps_);
}

bool SamplingGate::accept(std::int64_t now_ms, bool active, std::int64_t frame_period_ms) {
  const std::optional<std::int64_t> slot = sampling_slot(slot_ms_, now_ms, interval_ms(active), frame_period_ms);
  if (!slot) return false;
  slot_ms_ = *slot;
  return true;
}

SharedSamplingGate::SharedSamplingGate(int idle_fps, int active_fps, double phase)
    : gate_(idle_fps, active_fps), phase_(phase) {
  if (!(phase >= 0.0 && phase < 1.0)) throw std::invalid_argument("sampling phase must be in [0, 1)");
}

bool SharedSamplingGate::wants(std::int64_t pts_ms, std::int64_t now_ms) {
  MutexLock lock(mutex_);
  if (previous_pts_ && pts_ms > *previous_pts_) frame_period_ms_ = pts_ms - *previous_pts_;
  previous_pts_ = pts_ms;
  const std::int64_t interval = gate_.interval_ms(active_);
  // The producer's handed slot may run ahead of the gate's, because a wanted picture counts as
  // taken while it still waits in the queue.
  std::int64_t slot = std::max(handed_slot_, gate_.slot_ms());
  // The spacing is known from the second picture on; the phase waits for it.
  const bool shifting = slot != 0 && shift_pending_ && frame_period_ms_ > 0;
  if (shifting) {
    // On the clock, not from the stream's own start, which differs from task to task by however
    // long each camera took to answer.
    const std::int64_t target = static_cast<std::int64_t>(phase_ * static_cast<double>(interval));
    // The double modulo keeps the shift in [0, interval): with phase 0.25, interval 1000 and slot
    // 4100, target is 250 and shift is 150, so the next slot lands at 5250.
    std::int64_t shift = ((target - (slot + interval)) % interval + interval) % interval;
    // A slot up to a picture past its place is on it: the consumer's own slot lags by a conversion.
    if (interval - shift <= frame_period_ms_) shift = 0;
    // The cap keeps pictures that are a whole interval apart due: with a period of 1000 and an
    // interval of 1000 it is 0, so no key frame is skipped.
    slot += std::min(shift, std::max<std::int64_t>(0, interval - frame_period_ms_));
  }
  const std::optional<std::int64_t> next = sampling_slot(slot, now_ms, interval, frame_period_ms_);
  if (!next) return false;
  handed_slot_ = *next;
  if (shifting) shift_pending_ = false;
  // Off its schedule (the first picture, or one after a gap): the next picture takes the phase again.
  if (slot == 0 || *next != slot + interval) shift_pending_ = true;
  return true;
}

bool SharedSamplingGate::accept(std::int64_t now_ms) {
  MutexLock lock(mutex_);
  return gate_.accept(now_ms, active_, frame_period_ms_);
}

void SharedSamplingGate::set_active(bool active) {
  MutexLock lock(mutex_);
  active_ = active;
}

std::int64_t SharedSamplingGate::frame_period_ms() const {
  MutexLock lock(mutex_);
  return frame_period_ms_;
}

LatestFrameQueue::LatestFrameQueue(std::size_t capacity, std::shared_ptr<const Clock> clock)
    : capacity_(capacity), clock_(clock_or_system(std::move(clock))) {
  if (capacity == 0) throw InvalidInput("frame queue capacity must be positive");
}

bool LatestFrameQueue::push(VideoFrame frame) {
  {
    MutexLock lock(mutex_);
    if (closed_) return false;
    // Usually this pops once; dropped_ counts every frame lost this way.
    while (frames_.size() >= capacity_) {
      frames_.pop_front();
      ++dropped_;
    }
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return true;
}

std::optional<VideoFrame> LatestFrameQueue::take_oldest() {
  if (frames_.empty()) return std::nullopt;
  std::optional<VideoFrame> frame(std::move(frames_.front()));
  frames_.pop_front();
  return frame;
}

std::optional<VideoFrame> LatestFrameQueue::wait_pop(int timeout_ms) {
  MutexLock lock(mutex_);
  const std::int64_t deadline = saturating_add_ms(clock_->steady_ms(), timeout_ms);
  clock_->wait_until(lock.native(), ready_, deadline,
                     [this]() VELMO_REQUIRES(mutex_) { return !frames_.empty() || closed_; });
  return take_oldest();
}

void LatestFrameQueue::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t LatestFrameQueue::size() const {
  MutexLock lock(mutex_);
  return frames_.size();
}

std::uint64_t LatestFrameQueue::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

}  // namespace velmo::ai
