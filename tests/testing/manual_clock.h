// ManualClock: the one test clock. Time moves only when the test calls Advance; it starts well
// after the epoch, so that "zero" times differ from every time it gives. Waits look at it again
// every real millisecond, so a sleeper wakes soon after the test moved the clock past its
// deadline.
#pragma once

#include <atomic>
#include <chrono>

#include "common/time_source.h"

namespace tandrel::testing {

class ManualClock : public TimeSource {
 public:
  Clock::time_point Now() const override {
    return Clock::time_point(std::chrono::hours(1) + Duration(ns_.load()));
  }
  bool SleepUntil(const Context& ctx, Clock::time_point deadline) const override {
    while (Now() < deadline) {
      if (!ctx.Sleep(std::chrono::milliseconds(1))) return false;
    }
    return true;
  }
  void WaitUntil(CondVar& cv, Mutex& mu, Clock::time_point) const override REQUIRES(mu) {
    cv.WaitFor(mu, std::chrono::milliseconds(1));
  }

  void Advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

}  // namespace tandrel::testing
