// Mutex and MutexLock: a mutex and its scoped lock that clang's thread-safety analysis understands.
//
// Fields name the mutex that guards them with GUARDED_BY(mu_); functions that must be called with
// a mutex held say REQUIRES(mu_), functions that take it themselves EXCLUDES(mu_); a mutex that is
// taken only after another names it with ACQUIRED_AFTER. The build with clang and
// -Wthread-safety (scripts/test) turns every breach of these rules into an error; with g++ the
// annotations compile to nothing. Mutex wraps std::mutex; CondVar waits on it. ReaderMutex wraps
// std::shared_mutex: ReaderMutexLock shares it with other readers, WriterMutexLock holds it alone,
// and REQUIRES_SHARED names functions that need at least a reader's hold.
//
// A lambda run under a lock (a wait's predicate) says so with REQUIRES: `[&]() REQUIRES(mu_) {..}`.
//
// Usage:
//   mutable Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_) { ++count_; }
//   void Bump() { MutexLock lock(mu_); bumpLocked(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define REQUIRES_SHARED(...) TANDREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TANDREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TANDREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TANDREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TANDREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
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

// Holds `mu` from construction to the end of the scope. Unlock and Lock let go of it for a while
// (a call that must not run under it); the end of the scope releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable on a Mutex. Every wait must be called with the mutex held and returns with
// it held; it may also return on a spurious wake-up, so callers wait in a loop or with a
// predicate. The predicate runs with the mutex held.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    adopted lock(mu);
    cv_.wait(lock.lock);
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    adopted lock(mu);
    cv_.wait(lock.lock, done);
  }
  // Also returns at `deadline`: false when the deadline passed.
  template <class C, class D>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<C, D>& deadline) REQUIRES(mu) {
    adopted lock(mu);
    return cv_.wait_until(lock.lock, deadline) == std::cv_status::no_timeout;
  }
  template <class R, class P>
  bool WaitFor(Mutex& mu, const std::chrono::duration<R, P>& timeout) REQUIRES(mu) {
    adopted lock(mu);
    return cv_.wait_for(lock.lock, timeout) == std::cv_status::no_timeout;
  }
  // Waits until `done` holds or `timeout` passed; returns `done()` as last seen.
  template <class R, class P, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<R, P>& timeout, Pred done) REQUIRES(mu) {
    adopted lock(mu);
    return cv_.wait_for(lock.lock, timeout, done);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The caller's hold on `mu` lent to std::condition_variable and left held on every way out.
  struct adopted {
    explicit adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

// A mutex that readers may hold together; writers hold it alone.
class CAPABILITY("mutex") ReaderMutex {
 public:
  ReaderMutex() = default;
  ReaderMutex(const ReaderMutex&) = delete;
  ReaderMutex& operator=(const ReaderMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` alone from construction to the end of the scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(ReaderMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  ReaderMutex& mu_;
};

// Shares `mu` with other readers from construction to the end of the scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(ReaderMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderMutexLock() RELEASE() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  ReaderMutex& mu_;
};

}  // namespace tandrel
