// StallTimer: ends a part transfer whose bytes stop moving.
//
// Armed with a time-out and an action (ending the transfer's own context, which makes its request
// fail at once); every Touch marks progress. When no Touch came for the whole time-out the action
// runs, once, on the process timer thread. Stop disarms it: the action does not start after Stop
// (one that had already begun may still be finishing, so it must stay harmless). Touch may be
// called from the transfer task while the timer thread checks; the shared state is guarded by its
// mutex and the last touch is an atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/mutex.h"

namespace tandrel::transfer {

class StallTimer {
 public:
  StallTimer(Duration timeout, std::function<void()> onStall);
  ~StallTimer() { Stop(); }
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

  void Touch();
  void Stop();
  // The action ran.
  bool Fired() const;
  Duration Timeout() const { return timeout_; }

 private:
  struct state {
    Mutex mu;  // comes before the process timer queue's lock
    bool stopped GUARDED_BY(mu) = false;
    bool fired GUARDED_BY(mu) = false;
    uint64_t timerID GUARDED_BY(mu) = 0;
    std::atomic<int64_t> lastTouch{0};  // steady-clock nanoseconds
    std::function<void()> onStall;
    Duration timeout{};
  };
  static void schedule(const std::shared_ptr<state>& s, Clock::time_point when) REQUIRES(s->mu);
  static void check(const std::shared_ptr<state>& s);

  const Duration timeout_;
  std::shared_ptr<state> state_;
};

}  // namespace tandrel::transfer
