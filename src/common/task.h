// Go: the one way the code base starts a task.
//
// Tasks run on a shared pool that grows on demand and reuses idle threads; threads that stay idle
// for a while end. A task that must wait (on a channel, a context, a request) may do so: the pool
// starts another thread for the next task rather than queueing it behind a blocked one, up to a
// high ceiling beyond which tasks wait in first-in, first-out order. The pool's state is guarded
// by its mutex, a leaf lock. WaitGroup counts tasks that a caller waits for; its lock is a leaf.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/mutex.h"

namespace tandrel {

void Go(std::function<void()> fn);

struct TaskPoolStats {
  size_t threads;  // threads alive
  size_t idle;     // threads waiting for work
  size_t queued;   // tasks waiting for a thread
};
TaskPoolStats GetTaskPoolStats();

class WaitGroup {
 public:
  void Add(int n = 1) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.NotifyAll();
  }
  void Done() EXCLUDES(mu_) { Add(-1); }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ > 0) cv_.Wait(mu_);
  }
  // Wait, giving up at `deadline` (real time); true when the count reached zero.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ > 0) {
      if (!cv_.WaitUntil(mu_, deadline)) return count_ <= 0;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace tandrel
