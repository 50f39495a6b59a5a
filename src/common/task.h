// Go: the one way the code base starts a task.
//
// Tasks run on a shared pool that grows on demand and reuses idle threads; threads that stay idle
// for a while end. A task that must wait (on a channel, a context, a request) may do so: the pool
// starts another thread for the next task rather than queueing it behind a blocked one, up to a
// high ceiling beyond which tasks wait in first-in, first-out order. The pool's state is guarded
// by its mutex. WaitGroup counts tasks that a caller waits for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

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
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace tandrel
