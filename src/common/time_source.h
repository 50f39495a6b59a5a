// TimeSource: the engine's one door to the steady clock and to waiting on it.
//
// The product runs on RealTimeSource(); tests hand the engine a manual clock
// (tests/testing/manual_clock.h) that moves only when told, so no test waits for a design-length
// timer. A time source reaches its users through the environment (engine/env/env.h) or, for a
// job, through its Timing. Implementations are safe to call from any task.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/mutex.h"

namespace tandrel {

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Clock::time_point Now() const = 0;
  // Waits until this clock reaches `deadline` or `ctx` ends: true when the time came, false when
  // the context ended first.
  virtual bool SleepUntil(const Context& ctx, Clock::time_point deadline) const = 0;
  bool SleepFor(const Context& ctx, Duration d) const { return SleepUntil(ctx, Now() + d); }
  // Waits on `cv` (with `mu` held on entry and on return) until `deadline` of this clock, a
  // notification, or a spurious wake-up; for code that waits under its own mutex.
  virtual void WaitUntil(CondVar& cv, Mutex& mu, Clock::time_point deadline) const
      REQUIRES(mu) = 0;
};

using TimeSourcePtr = std::shared_ptr<const TimeSource>;

// The steady clock with real waits; the same object on every call.
const TimeSourcePtr& RealTimeSource();

}  // namespace tandrel
