// Mutex and MutexLock: a mutex and its scoped lock that clang's thread-safety analysis understands.
//
// Fields name the mutex that guards them with GUARDED_BY(mu_); functions that must be called with
// a mutex held say REQUIRES(mu_), functions that take it themselves EXCLUDES(mu_); a mutex that is
// taken only after another names it with ACQUIRED_AFTER. The build with clang and
// -Wthread-safety (scripts/test) turns every breach of these rules into an error; with g++ the
// annotations compile to nothing. Mutex wraps std::mutex; CondVar waits on it.
//
// Usage:
//   mutable Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_) { ++count_; }
//   void Bump() { MutexLock lock(mu_); bumpLocked(); }
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TANDREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TANDREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TANDREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TANDREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TANDREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TANDREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TANDREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TANDREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TANDREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TANDREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TANDREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TANDREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TANDREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tandrel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For the analysis only: tells it that the caller holds the mutex (a callback run under it).
  void AssertHeld() const TANDREL_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable on a Mutex; Wait must be called with the mutex held.
class CondVar {
 public:
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, done);
    lock.release();
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tandrel
