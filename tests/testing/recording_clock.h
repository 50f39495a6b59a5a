// RecordingClock: the manual clock that also records every wait asked of it, for tests that check
// which waits a component takes (back-offs, reconnect delays) without sleeping them.
//
// Held (the default), a wait lasts until Advance reaches its deadline or its context ends, as on
// ManualClock. Passing (made so, or after Pass), every wait, also one already under way, returns
// after `pause` of real time without moving the clock.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "testing/manual_clock.h"

namespace tandrel::testing {

class RecordingClock : public ManualClock {
 public:
  RecordingClock() = default;
  explicit RecordingClock(Duration pause) : pause_(pause) {}

  bool SleepUntil(const Context& ctx, Clock::time_point deadline) const override {
    {
      MutexLock lock(mu_);
      waits_.push_back(deadline - Now());
    }
    while (Now() < deadline) {
      if (auto pause = passing()) return ctx.Sleep(*pause);
      if (!ctx.Sleep(std::chrono::milliseconds(1))) return false;
    }
    return true;
  }

  // Lets every wait pass after `pause`, from now on.
  void Pass(Duration pause = Duration::zero()) {
    MutexLock lock(mu_);
    pause_ = pause;
  }
  // The waits asked for so far, in order.
  std::vector<Duration> Waits() const {
    MutexLock lock(mu_);
    return waits_;
  }
  size_t WaitCount() const {
    MutexLock lock(mu_);
    return waits_.size();
  }
  // The waits asked for since the last Take.
  std::vector<Duration> Take() {
    MutexLock lock(mu_);
    return std::exchange(waits_, {});
  }

 private:
  std::optional<Duration> passing() const {
    MutexLock lock(mu_);
    return pause_;
  }

  mutable Mutex mu_;
  mutable std::vector<Duration> waits_ GUARDED_BY(mu_);
  std::optional<Duration> pause_ GUARDED_BY(mu_);  // set: waits pass
};

}  // namespace tandrel::testing
