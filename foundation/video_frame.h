#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/mutex.h"

namespace velmo::ai {

// Pixel blocks shared by every stream of the process. A picture is several megabytes, and the
// kernel clears a fresh mapping page by page, which costs more than converting into it; yet a block
// kept per stream between its pictures (one to three a second, usually) is memory held for nothing
// nearly all the time. So a block comes back here when its frame ends, on whatever thread, and the
// pool keeps, per size, its working set: the most blocks that were in use at once within the last
// `window_ms`. Free blocks are kept to reach that again, and go out the longest returned first, so
// that each kept block is written every time they go round and none lies idle for the kernel to
// push out; a block beyond the working set goes back to the system as soon as the window forgets
// the moment it was wanted. Pictures that keep their rhythm thus map nothing new, however many
// streams there are, and a burst holds its blocks only for one window after it.
// Streams started together take their key frames in the same instants, yet hold each block for a
// few milliseconds: so a take that finds no free block of its size, while some are in use, waits
// up to `patience_ms` for one to come back before it maps another, and blocks given back go
// straight to the takes waiting, the longest waiting first. A burst is then served by a few blocks
// going round, and the working set is what the pictures need at once given that much patience;
// as blocks at hand are taken before any is waited for, a window in which no take had to map lets
// one free block go each slot, until the bursts wait in vain and a take maps one again. Each take
// waits once at most, so a thread is never held longer than that per block, and under load (blocks
// held long) the pool grows after that one wait.
class FramePool {
 public:
  // window_ms: how far back the working set looks, to a tenth of it (on the clock's steady time);
  // max_free_bytes: the most kept free; patience_ms: the longest a take waits for a block to come
  // back (0: never). An empty clock is the system clock.
  FramePool(std::int64_t window_ms, std::size_t max_free_bytes, std::int64_t patience_ms,
            std::shared_ptr<const Clock> clock = {});
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // The pool of the decoders' pictures.
  static const std::shared_ptr<FramePool>& process_pool();

  void* take(std::size_t bytes);
  void give(void* block, std::size_t bytes) noexcept;
  std::size_t free_blocks() const;
  std::size_t blocks_in_use() const;
  // Blocks mapped and unmapped since the pool was made: what the kernel had to clear, and what went
  // back to it.
  std::uint64_t blocks_mapped() const noexcept { return mapped_.load(std::memory_order_relaxed); }
  std::uint64_t blocks_unmapped() const noexcept { return unmapped_.load(std::memory_order_relaxed); }

 private:
  // The window is remembered as this many slots, each with the most in use at once during it.
  static constexpr std::size_t kSlots = 10;
  // A take waiting for a block to come back, on its own thread's stack.
  struct Waiter {
    std::condition_variable wake;
    void* block = nullptr;  // handed over by give()
  };
  // Blocks of one size: pictures of another size cannot use them.
  struct SizeClass {
    std::size_t bytes = 0;
    std::vector<void*> free;  // the next to go out first
    std::size_t in_use = 0;
    std::deque<Waiter*> waiters;                                   // the longest waiting first
    std::array<std::size_t, kSlots> peaks{};                       // by slot number, modulo kSlots
    std::int64_t slot = std::numeric_limits<std::int64_t>::min();  // the slot the clock was last seen in
    std::int64_t mapped_slot = 0;  // the last slot a take mapped in (a size's first take maps)
    std::int64_t released_slot = std::numeric_limits<std::int64_t>::min();  // the last a block was tried without
  };
  // The slot the clock is in now.
  std::int64_t current_slot() const;
  SizeClass& size_class(std::size_t bytes) VELMO_REQUIRES(mutex_);
  SizeClass* find(std::size_t bytes) VELMO_REQUIRES(mutex_);
  // Waits, up to the patience, for a block of the size to come back while some are in use: the
  // block handed over, or null.
  void* await_return(MutexLock& lock, std::size_t bytes) VELMO_REQUIRES(mutex_);
  // Moves the class's window on to `slot`: the slots it enters start with what is in use now.
  static void advance(SizeClass& c, std::int64_t slot);
  static std::size_t& peak_of(SizeClass& c, std::int64_t slot);
  // Lets go of the free blocks beyond each size's working set, and of sizes no longer used.
  void trim(std::int64_t slot) VELMO_REQUIRES(mutex_);
  void unmap(void* block, std::size_t bytes) noexcept;

  mutable Mutex mutex_;
  const std::int64_t slot_ms_;
  const std::size_t max_free_bytes_;
  const std::int64_t patience_ms_;
  const std::shared_ptr<const Clock> clock_;
  std::size_t free_bytes_ VELMO_GUARDED_BY(mutex_) = 0;
  std::vector<SizeClass> classes_ VELMO_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> mapped_{0};
  std::atomic<std::uint64_t> unmapped_{0};
};

// Allocator of pixel buffers: from a pool when it has one, else from the heap. Growing a
// buffer leaves the new bytes uninitialised (they are about to be overwritten by a conversion or a
// read); `assign` fills as usual.
template <class T>
class PixelAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  PixelAllocator() noexcept = default;
  explicit PixelAllocator(std::shared_ptr<FramePool> pool) noexcept : pool_(std::move(pool)) {}
  template <class U>
  PixelAllocator(const PixelAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(pool_ ? pool_->take(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pool_) {
      pool_->give(p, n * sizeof(T));
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;  // default-, not value-initialised: no zero-fill
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  const std::shared_ptr<FramePool>& pool() const noexcept { return pool_; }
  friend bool operator==(const PixelAllocator& a, const PixelAllocator& b) noexcept { return a.pool_ == b.pool_; }

 private:
  std::shared_ptr<FramePool> pool_;
};

using PixelBuffer = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

// Something worked out from a frame's pixels as they were produced, attached to the frame for the
// consumer that asked for it, which alone knows the concrete type. Immutable once attached, so a
// frame may cross threads with it.
class FrameSummary {
 public:
  virtual ~FrameSummary() = default;
};

// One decoded picture: packed 8-bit BGR, row stride width * 3. Moved, never copied, from the
// decoder to the engine.
struct VideoFrame {
  std::uint64_t sequence = 0;  // first frame of a stream is 1
  std::int32_t width = 0;
  std::int32_t height = 0;
  PixelBuffer pixels;
  std::int64_t pts_ms = 0;   // presentation time, or wall-clock time when the stream has none
  std::int64_t wall_ms = 0;  // wall-clock time at delivery
  // What the producer's band observer worked out from `pixels` while it wrote them; empty when
  // none did. Whoever changes `pixels` clears it.
  std::shared_ptr<const FrameSummary> summary;
};

}  // namespace velmo::ai
