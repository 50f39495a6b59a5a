// A bandwidth pool clock for tests: time moves only when the test says so, and waiters look at it
// again every real millisecond.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/httputils/bandwidth_pool.h"

namespace tandrel::httputils::testing {

class ManualPoolClock : public PoolClock {
 public:
  Clock::time_point Now() override { return Clock::time_point(Duration(ns_.load())); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 Clock::time_point) override {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  void Advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace tandrel::httputils::testing
