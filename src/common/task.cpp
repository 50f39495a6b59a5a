#include "common/task.h"

#include <chrono>
#include <deque>
#include <thread>

#include "common/mutex.h"

namespace tandrel {
namespace {

constexpr size_t kMaxThreads = 4096;
constexpr auto kIdleLifetime = std::chrono::seconds(30);

struct Pool {
  Mutex mu;
  CondVar cv;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;

  void Worker() EXCLUDES(mu) {
    mu.Lock();
    for (;;) {
      if (tasks.empty()) {
        ++idle;
        bool woke = cv.WaitFor(mu, kIdleLifetime, [this]() REQUIRES(mu) { return !tasks.empty(); });
        --idle;
        if (!woke) {
          --threads;
          mu.Unlock();
          return;
        }
      }
      std::function<void()> fn = std::move(tasks.front());
      tasks.pop_front();
      mu.Unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      mu.Lock();
    }
  }
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: tasks may run past static destruction
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) {
  Pool& p = ThePool();
  {
    MutexLock lock(p.mu);
    p.tasks.push_back(std::move(fn));
    // Each queued task needs an idle thread of its own; start one where there is none.
    if (p.idle < p.tasks.size()) {
      if (p.threads < kMaxThreads) {
        ++p.threads;
        std::thread([&p] { p.Worker(); }).detach();
      }
      return;
    }
  }
  // Woken after the lock is released, so that the idle thread does not wake only to wait for
  // the lock this caller still holds (a second sleep and wake-up per task). The task is queued
  // already: a thread whose idle time ends meanwhile still finds it.
  p.cv.NotifyOne();
}

TaskPoolStats GetTaskPoolStats() {
  Pool& p = ThePool();
  MutexLock lock(p.mu);
  return {p.threads, p.idle, p.tasks.size()};
}

}  // namespace tandrel
