// One process-wide timer thread for deadlines and delayed calls.
//
// Schedule runs a callback on the timer thread once its time has come; callbacks must be short
// (they typically hand work to a task). Cancel stops a callback that has not started. Thread-safe;
// the queue is guarded by the timer's mutex, which is never held while a callback runs.
#pragma once

#include <cstdint>
#include <functional>

#include "common/context.h"

namespace tandrel {

class Timers {
 public:
  static uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  static uint64_t After(Duration d, std::function<void()> fn) {
    return Schedule(Clock::now() + d, std::move(fn));
  }
  // True when the callback was removed before it started.
  static bool Cancel(uint64_t id);
};

}  // namespace tandrel
