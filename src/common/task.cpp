#include "common/task.h"

#include <chrono>
#include <deque>
#include <thread>

namespace tandrel {
namespace {

constexpr size_t kMaxThreads = 4096;
constexpr auto kIdleLifetime = std::chrono::seconds(30);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t idle = 0;                          // guarded by mu

  void Worker() {
    std::unique_lock lock(mu);
    for (;;) {
      if (tasks.empty()) {
        ++idle;
        bool woke = cv.wait_for(lock, kIdleLifetime, [this] { return !tasks.empty(); });
        --idle;
        if (!woke) {
          --threads;
          return;
        }
      }
      std::function<void()> fn = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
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
  std::lock_guard lock(p.mu);
  p.tasks.push_back(std::move(fn));
  // Each queued task needs an idle thread of its own; start one where there is none.
  if (p.idle >= p.tasks.size()) {
    p.cv.notify_one();
    return;
  }
  if (p.threads < kMaxThreads) {
    ++p.threads;
    std::thread([&p] { p.Worker(); }).detach();
  }
}

TaskPoolStats GetTaskPoolStats() {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  return {p.threads, p.idle, p.tasks.size()};
}

}  // namespace tandrel
