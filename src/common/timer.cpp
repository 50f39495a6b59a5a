#include "common/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tandrel {
namespace {

struct TimerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, uint64_t> byTime;  // guarded by mu
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> byId;  // guarded by mu
  uint64_t nextId = 1;  // guarded by mu

  TimerQueue() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (byTime.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = byTime.begin();
      if (first->first > Clock::now()) {
        // A copy: wait_until reads the deadline again after waking, when Cancel may have erased
        // the entry.
        const Clock::time_point deadline = first->first;
        cv.wait_until(lock, deadline);
        continue;
      }
      uint64_t id = first->second;
      byTime.erase(first);
      auto it = byId.find(id);
      std::function<void()> fn = std::move(it->second.second);
      byId.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

TimerQueue& Queue() {
  // Never destroyed: the timer thread outlives static destruction.
  static TimerQueue* q = new TimerQueue();
  return *q;
}

}  // namespace

uint64_t Timers::Schedule(Clock::time_point when, std::function<void()> fn) {
  TimerQueue& q = Queue();
  std::lock_guard lock(q.mu);
  uint64_t id = q.nextId++;
  q.byId.emplace(id, std::make_pair(when, std::move(fn)));
  q.byTime.emplace(when, id);
  q.cv.notify_one();
  return id;
}

bool Timers::Cancel(uint64_t id) {
  TimerQueue& q = Queue();
  std::lock_guard lock(q.mu);
  auto it = q.byId.find(id);
  if (it == q.byId.end()) return false;
  auto range = q.byTime.equal_range(it->second.first);
  for (auto t = range.first; t != range.second; ++t) {
    if (t->second == id) {
      q.byTime.erase(t);
      break;
    }
  }
  q.byId.erase(it);
  return true;
}

}  // namespace tandrel
