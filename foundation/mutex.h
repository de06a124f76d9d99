#pragma once

#include <mutex>

// Clang's thread-safety analysis checks, at compile time, that every field marked as guarded by a
// mutex is touched only with that mutex held. The attributes mean nothing to GCC, which builds the
// service; CI compiles the production code once more with clang -Wthread-safety -Werror.
#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

#define VELMO_CAPABILITY(x) VELMO_THREAD_ANNOTATION(capability(x))
#define VELMO_SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)
#define VELMO_GUARDED_BY(x) VELMO_THREAD_ANNOTATION(guarded_by(x))
#define VELMO_PT_GUARDED_BY(x) VELMO_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELMO_ACQUIRED_BEFORE(...) VELMO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VELMO_ACQUIRED_AFTER(...) VELMO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VELMO_REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELMO_ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMO_RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELMO_TRY_ACQUIRE(...) VELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELMO_EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELMO_ASSERT_CAPABILITY(x) VELMO_THREAD_ANNOTATION(assert_capability(x))
#define VELMO_RETURN_CAPABILITY(x) VELMO_THREAD_ANNOTATION(lock_returned(x))
#define VELMO_NO_THREAD_SAFETY_ANALYSIS VELMO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmo::ai {

// std::mutex with the attributes the analysis needs. Waits on a condition variable go through
// MutexLock::native(), which hands out the std::unique_lock the standard waits take.
class VELMO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELMO_ACQUIRE() { mutex_.lock(); }
  void unlock() VELMO_RELEASE() { mutex_.unlock(); }
  bool try_lock() VELMO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds it, where it cannot see that (a callback run under it).
  void assert_held() const VELMO_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. A wait through native() lets go of the mutex and takes it again
// before it returns, so the analysis rightly sees it held throughout.
class VELMO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VELMO_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() VELMO_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Let go before the scope ends (to call out without the lock), and take it again.
  void unlock() VELMO_RELEASE() { lock_.unlock(); }
  void lock() VELMO_ACQUIRE() { lock_.lock(); }

  // For std::condition_variable and Clock::wait_until.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmo::ai
