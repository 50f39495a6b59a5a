#include "engine/transfer/stall_timer.h"

#include <utility>

#include "common/time_source.h"
#include "common/timer.h"

namespace tandrel::transfer {

namespace {
// A real timer: it runs on the process's timer thread, which keeps real time.
Clock::time_point Now() { return RealTimeSource()->Now(); }
int64_t NowNanos() { return Now().time_since_epoch().count(); }
}  // namespace

StallTimer::StallTimer(Duration timeout, std::function<void()> onStall)
    : timeout_(timeout), state_(std::make_shared<state>()) {
  state_->onStall = std::move(onStall);
  state_->timeout = timeout;
  state_->lastTouch = NowNanos();
  MutexLock lock(state_->mu);
  schedule(state_, Now() + timeout);
}

void StallTimer::schedule(const std::shared_ptr<state>& s, Clock::time_point when) {
  // The callback holds the state only weakly: a stopped timer's state goes with its owner.
  std::weak_ptr<state> weak = s;
  s->timerID = Timers::Schedule(when, [weak] {
    if (auto st = weak.lock()) check(st);
  });
}

void StallTimer::check(const std::shared_ptr<state>& s) {
  std::function<void()> action;
  {
    MutexLock lock(s->mu);
    if (s->stopped || s->fired) return;
    Clock::time_point deadline = Clock::time_point(Duration(s->lastTouch.load())) + s->timeout;
    if (Now() < deadline) {
      schedule(s, deadline);
      return;
    }
    s->fired = true;
    action = s->onStall;
  }
  action();
}

void StallTimer::Touch() { state_->lastTouch.store(NowNanos(), std::memory_order_relaxed); }

void StallTimer::Stop() {
  MutexLock lock(state_->mu);
  state_->stopped = true;
  Timers::Cancel(state_->timerID);
}

bool StallTimer::Fired() const {
  MutexLock lock(state_->mu);
  return state_->fired;
}

}  // namespace tandrel::transfer
