#include "common/timer.h"

#include <map>
#include <thread>

#include "common/mutex.h"

namespace tandrel {
namespace {

struct TimerQueue {
  Mutex mu;  // a leaf lock: timer actions run after it is released
  CondVar cv;
  std::multimap<Clock::time_point, uint64_t> byTime GUARDED_BY(mu);
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> byId GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;

  TimerQueue() { std::thread([this] { Run(); }).detach(); }

  void Run() EXCLUDES(mu) {
    mu.Lock();
    for (;;) {
      if (byTime.empty()) {
        cv.Wait(mu);
        continue;
      }
      auto first = byTime.begin();
      if (first->first > Clock::now()) {
        // A copy: wait_until reads the deadline again after waking, when Cancel may have erased
        // the entry.
        const Clock::time_point deadline = first->first;
        cv.WaitUntil(mu, deadline);
        continue;
      }
      uint64_t id = first->second;
      byTime.erase(first);
      auto it = byId.find(id);
      std::function<void()> fn = std::move(it->second.second);
      byId.erase(it);
      mu.Unlock();
      fn();
      mu.Lock();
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
  MutexLock lock(q.mu);
  uint64_t id = q.nextId++;
  q.byId.emplace(id, std::make_pair(when, std::move(fn)));
  q.byTime.emplace(when, id);
  q.cv.NotifyOne();
  return id;
}

bool Timers::Cancel(uint64_t id) {
  TimerQueue& q = Queue();
  MutexLock lock(q.mu);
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
