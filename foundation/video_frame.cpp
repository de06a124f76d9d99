#include "foundation/video_frame.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace velmo::ai {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Whole huge pages where the kernel offers them: a 6 MB picture then costs three page faults, not
// fifteen hundred. The part that does not fill a huge page stays in small pages, so a 1080p block
// holds its 6.2 MB, not 8; those pages are filled in one call rather than faulted in one by one
// (5 ms a 1080p block under a virtual machine's page faults, 1.4 ms filled at once). The block is
// written whole right after, so nothing is filled for nothing.
void* map_block(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  const std::size_t whole = bytes / kHugePage * kHugePage;
  if (whole > 0) (void)::madvise(block, whole, MADV_HUGEPAGE);
  if (whole < size) (void)::madvise(static_cast<char*>(block) + whole, size - whole, MADV_NOHUGEPAGE);
  // Kernels before 5.14 refuse it; the pages are then faulted in as they are written.
  (void)::madvise(block, bytes, MADV_POPULATE_WRITE);
  return block;
}

void unmap_block(void* block, std::size_t bytes) noexcept { ::munmap(block, mapped_size(bytes)); }

// Floor division: the steady clock's epoch is unspecified, and its times may be negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

FramePool::FramePool(std::int64_t window_ms, std::size_t max_free_bytes, std::int64_t patience_ms,
                     std::shared_ptr<const Clock> clock)
    : slot_ms_(std::max<std::int64_t>(1, window_ms / static_cast<std::int64_t>(kSlots))),
      max_free_bytes_(max_free_bytes),
      patience_ms_(patience_ms),
      clock_(clock_or_system(std::move(clock))) {}

FramePool::~FramePool() {
  MutexLock lock(mutex_);
  for (SizeClass& c : classes_) {
    for (void* block : c.free) unmap(block, c.bytes);
  }
}

const std::shared_ptr<FramePool>& FramePool::process_pool() {
  // Streams sample one to three pictures a second, or take each key frame one to a few seconds
  // apart: the window spans several of those rounds, so that the round that happens to need the
  // most blocks comes again before they go.
  constexpr std::int64_t kWindowMs = 10'000;
  constexpr std::size_t kMaxFreeBytes = std::size_t{256} << 20;
  // A 1080p block is held a few milliseconds for its conversion and the scene detector, and a
  // key frame comes once a second or so: this much delay on one now and then costs nothing, and
  // a block kept for it costs 6 MiB.
  constexpr std::int64_t kPatienceMs = 20;
  static const std::shared_ptr<FramePool> pool = std::make_shared<FramePool>(kWindowMs, kMaxFreeBytes, kPatienceMs);
  return pool;
}

std::int64_t FramePool::current_slot() const { return floor_div(clock_->steady_ms(), slot_ms_); }

std::size_t& FramePool::peak_of(SizeClass& c, std::int64_t slot) {
  const auto n = static_cast<std::int64_t>(kSlots);
  return c.peaks[static_cast<std::size_t>(slot - floor_div(slot, n) * n)];
}

void FramePool::unmap(void* block, std::size_t bytes) noexcept {
  unmap_block(block, bytes);
  unmapped_.fetch_add(1, std::memory_order_relaxed);
}

FramePool::SizeClass* FramePool::find(std::size_t bytes) {
  for (SizeClass& c : classes_) {
    if (c.bytes == bytes) return &c;
  }
  return nullptr;
}

FramePool::SizeClass& FramePool::size_class(std::size_t bytes) {
  if (SizeClass* c = find(bytes)) return *c;
  SizeClass& c = classes_.emplace_back();
  c.bytes = bytes;
  return c;
}

void FramePool::advance(SizeClass& c, std::int64_t slot) {
  if (slot <= c.slot) return;
  const std::int64_t first = std::max(c.slot + 1, slot - static_cast<std::int64_t>(kSlots) + 1);
  for (std::int64_t s = first; s <= slot; ++s) peak_of(c, s) = c.in_use;
  c.slot = slot;
}

void FramePool::trim(std::int64_t slot) {
  for (SizeClass& c : classes_) {
    advance(c, slot);
    const std::size_t working_set = *std::max_element(c.peaks.begin(), c.peaks.end());
    const std::size_t held = c.in_use + c.free.size();
    std::size_t surplus = std::min(c.free.size(), held > working_set ? held - working_set : 0);
    // Blocks free at hand are taken before any is waited for, so a burst uses all there are and its
    // peak would never fall. Once a whole window has passed in which no take had to map, one free
    // block goes in each slot; when the bursts then wait too long, a take maps one again.
    if (patience_ms_ > 0 && surplus == 0 && !c.free.empty() && held > 1 && c.released_slot < slot &&
        c.mapped_slot <= slot - static_cast<std::int64_t>(kSlots)) {
      surplus = 1;
      c.released_slot = slot;
    }
    for (std::size_t i = 0; i < surplus; ++i) unmap(c.free[i], c.bytes);
    c.free.erase(c.free.begin(), c.free.begin() + static_cast<std::ptrdiff_t>(surplus));
    free_bytes_ -= surplus * c.bytes;
  }
  std::erase_if(classes_, [](const SizeClass& c) { return c.in_use == 0 && c.free.empty() && c.waiters.empty(); });
}

void* FramePool::await_return(MutexLock& lock, std::size_t bytes) {
  SizeClass* c = find(bytes);
  if (patience_ms_ <= 0 || c == nullptr || !c->free.empty() || c->in_use == 0) return nullptr;
  Waiter waiter;
  c->waiters.push_back(&waiter);
  clock_->wait_until(lock.native(), waiter.wake, clock_->steady_ms() + patience_ms_,
                     [&waiter] { return waiter.block != nullptr; });
  // The class is kept while it has waiters.
  if (waiter.block == nullptr) std::erase(find(bytes)->waiters, &waiter);
  return waiter.block;
}

void* FramePool::take(std::size_t bytes) {
  void* block = nullptr;
  {
    MutexLock lock(mutex_);
    trim(current_slot());
    if (void* handed = await_return(lock, bytes)) return handed;
    const std::int64_t slot = current_slot();
    SizeClass& c = size_class(bytes);
    advance(c, slot);
    ++c.in_use;
    std::size_t& peak = peak_of(c, slot);
    peak = std::max(peak, c.in_use);
    if (!c.free.empty()) {
      block = c.free.front();
      c.free.erase(c.free.begin());
      free_bytes_ -= bytes;
    } else {
      c.mapped_slot = slot;
    }
  }
  if (block != nullptr) return block;
  try {
    block = map_block(bytes);
  } catch (...) {
    MutexLock lock(mutex_);
    --size_class(bytes).in_use;
    throw;
  }
  mapped_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void FramePool::give(void* block, std::size_t bytes) noexcept {
  bool kept = false;
  {
    MutexLock lock(mutex_);
    trim(current_slot());
    if (SizeClass* c = find(bytes)) {
      if (!c->waiters.empty()) {
        // Still in use, by the next picture. The waiter may leave once the lock is let go, so it
        // is woken under it.
        Waiter* waiter = c->waiters.front();
        c->waiters.pop_front();
        waiter->block = block;
        waiter->wake.notify_one();
        return;
      }
      if (c->in_use > 0) --c->in_use;
      if (free_bytes_ + bytes <= max_free_bytes_) {
        try {
          c->free.push_back(block);
          free_bytes_ += bytes;
          kept = true;
        } catch (const std::bad_alloc&) {
          // Not kept, then: it goes back to the system below.
        }
      }
    }
  }
  if (!kept) unmap(block, bytes);
}

std::size_t FramePool::free_blocks() const {
  MutexLock lock(mutex_);
  std::size_t n = 0;
  for (const SizeClass& c : classes_) n += c.free.size();
  return n;
}

std::size_t FramePool::blocks_in_use() const {
  MutexLock lock(mutex_);
  std::size_t n = 0;
  for (const SizeClass& c : classes_) n += c.in_use;
  return n;
}

}  // namespace velmo::ai
