// Chan<T>: an unbuffered, closable hand-over between tasks.
//
// Send waits until a receiver has taken the value (first in, first out among waiting senders).
// Receive waits for a value (ReceiveMany also takes the values of senders already waiting behind
// it); once the channel is closed it returns nothing (a closed unbuffered channel holds no
// values). The context-aware forms give up when their context ends. Close wakes
// every waiting sender (whose Send then returns false) and receiver. Any task may call any
// operation; the state is guarded by the channel's mutex, and a context callback only takes that
// mutex to wake the waiters.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"

namespace tandrel {

template <class T>
class Chan {
 public:
  Chan() : state_(std::make_shared<State>()) {}

  // Hands `v` over; false when the channel is (or becomes) closed before a receiver took it.
  bool Send(T v) { return SendImpl(nullptr, std::move(v)); }
  // As Send, also giving up (false) when `ctx` ends first.
  bool Send(const Context& ctx, T v) { return SendImpl(&ctx, std::move(v)); }

  // The next value, or nothing once the channel is closed.
  std::optional<T> Receive() { return ReceiveImpl(nullptr); }
  // Waits as Receive does, then takes the first waiting sender's value and those of the senders
  // queued behind it, up to `max` (at least one) in their order. Empty once the channel is closed.
  std::vector<T> ReceiveMany(size_t max) {
    auto s = state_;
    std::unique_lock lock(s->mu);
    s->receivers.wait(lock, [&] { return !s->senders.empty() || s->closed; });
    std::vector<T> out;
    if (s->closed) return out;
    out.reserve(std::min(std::max<size_t>(max, 1), s->senders.size()));
    do {
      out.push_back(takeFront(*s));
    } while (out.size() < max && !s->senders.empty());
    return out;
  }
  // As Receive, also giving up (nothing) when `ctx` ends first.
  std::optional<T> Receive(const Context& ctx) { return ReceiveImpl(&ctx); }

  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->WakeAll();
  }

  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Test seam: how many senders wait, so tests can order senders without sleeping.
  size_t TEST_WaitingSenders() const {
    std::lock_guard lock(state_->mu);
    return state_->senders.size();
  }

 private:
  // A waiting sender's value. It lives on the sender's stack; each sender waits on its own
  // condition so that a hand-over wakes only the sender concerned.
  struct Slot {
    explicit Slot(T* v) : value(v) {}
    T* value;
    bool taken = false;  // guarded by State::mu
    std::condition_variable cv;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable receivers;  // receivers wait here for a sender
    std::deque<Slot*> senders;          // guarded by mu
    bool closed = false;                // guarded by mu

    // Wakes every waiter (Close, or a context that ended); mu must be held.
    void WakeAll() {
      receivers.notify_all();
      for (Slot* slot : senders) slot->cv.notify_all();
    }
  };

  // Wakes the waiters of `state` when `ctx` ends.
  static std::optional<ScopedAfterFunc> Watch(const Context* ctx, const std::shared_ptr<State>& s) {
    if (!ctx) return std::nullopt;
    std::weak_ptr<State> weak = s;
    return std::optional<ScopedAfterFunc>(std::in_place, *ctx, [weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        st->WakeAll();
      }
    });
  }

  bool SendImpl(const Context* ctx, T v) {
    auto s = state_;
    auto watch = Watch(ctx, s);
    std::unique_lock lock(s->mu);
    if (s->closed) return false;
    Slot slot(&v);
    s->senders.push_back(&slot);
    s->receivers.notify_one();
    slot.cv.wait(lock, [&] { return slot.taken || s->closed || (ctx && ctx->Done()); });
    if (slot.taken) return true;
    std::erase(s->senders, &slot);
    return false;
  }

  std::optional<T> ReceiveImpl(const Context* ctx) {
    auto s = state_;
    auto watch = Watch(ctx, s);
    std::unique_lock lock(s->mu);
    s->receivers.wait(lock,
                      [&] { return !s->senders.empty() || s->closed || (ctx && ctx->Done()); });
    // Senders still queued at Close have not been woken yet; their values are not handed out.
    if (s->closed || s->senders.empty()) return std::nullopt;
    return takeFront(*s);
  }

  // Takes the first waiting sender's value and wakes that sender; mu must be held.
  static T takeFront(State& s) {
    Slot* slot = s.senders.front();
    s.senders.pop_front();
    T out(std::move(*slot->value));
    slot->taken = true;
    slot->cv.notify_one();  // under mu: the slot lives until its sender has the lock back
    return out;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tandrel
