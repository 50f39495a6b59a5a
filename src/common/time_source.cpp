#include "common/time_source.h"

namespace tandrel {

namespace {

class RealClock : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool SleepUntil(const Context& ctx, Clock::time_point deadline) const override {
    return ctx.Sleep(deadline - Clock::now());
  }
  void WaitUntil(CondVar& cv, Mutex& mu, Clock::time_point deadline) const override
      REQUIRES(mu) {
    cv.WaitUntil(mu, deadline);
  }
};

}  // namespace

const TimeSourcePtr& RealTimeSource() {
  // Never destroyed: detached tasks (progress pacing, timers) may still ask for the time while
  // the process's static objects are torn down at exit.
  static const TimeSourcePtr* clock = new TimeSourcePtr(std::make_shared<const RealClock>());
  return *clock;
}

}  // namespace tandrel
