// Chan<T>: a closable hand-over between tasks, unbuffered or with a buffer.
//
// Unbuffered, Send waits until a receiver has taken the value (first in, first out among waiting
// senders). Buffered (Chan(capacity)), Send returns once the value is in the buffer, waiting only
// while the buffer is full; receivers take buffered values in order, so a sender that reports
// often never waits for a receiver to wake. Close drops the values still buffered.
// Receive waits for a value (ReceiveMany also takes the values of senders already waiting behind
// it); once the channel is closed it returns nothing (a closed unbuffered channel holds no
// values). The context-aware forms give up when their context ends. Close wakes
// every waiting sender (whose Send then returns false) and receiver. Any task may call any
// operation; the state is guarded by the channel's mutex, a leaf lock (a context's lock is taken
// under it to ask whether the context ended), and a context callback only takes that mutex to
// wake the waiters.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"

namespace tandrel {

template <class T>
class Chan {
 public:
  Chan() : state_(std::make_shared<State>()) {}
  // A channel whose Send returns at once while fewer than `capacity` values wait (0: unbuffered).
  explicit Chan(size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
  }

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
    MutexLock lock(s->mu);
    while (!s->Ready() && !s->closed) s->receivers.Wait(s->mu);
    std::vector<T> out;
    if (s->closed) return out;
    out.reserve(std::min(std::max<size_t>(max, 1), s->buffer.size() + s->senders.size()));
    do {
      out.push_back(TakeFront(*s));
    } while (out.size() < max && s->Ready());
    return out;
  }
  // As Receive, also giving up (nothing) when `ctx` ends first.
  std::optional<T> Receive(const Context& ctx) { return ReceiveImpl(&ctx); }

  void Close() {
    MutexLock lock(state_->mu);
    state_->closed = true;
    state_->WakeAll();
  }

  bool Closed() const {
    MutexLock lock(state_->mu);
    return state_->closed;
  }

  // Test seam: how many senders wait, so tests can order senders without sleeping.
  size_t TEST_WaitingSenders() const {
    MutexLock lock(state_->mu);
    return state_->senders.size();
  }

 private:
  // A waiting sender's value. It lives on the sender's stack; each sender waits on its own
  // condition so that a hand-over wakes only the sender concerned.
  struct Slot {
    explicit Slot(T* v) : value(v) {}
    T* value;
    // Read and written under the channel's mutex (State::mu), which the analysis cannot name from
    // here: a slot belongs to no one channel's type.
    bool taken = false;
    CondVar cv;
  };
  struct State {
    mutable Mutex mu;
    CondVar receivers;  // receivers wait here for a sender
    CondVar room;       // buffered senders wait here while the buffer is full
    std::deque<Slot*> senders GUARDED_BY(mu);
    std::deque<T> buffer GUARDED_BY(mu);
    size_t capacity = 0;  // set before the channel is shared
    bool closed GUARDED_BY(mu) = false;

    // A value can be taken.
    bool Ready() const REQUIRES(mu) { return !buffer.empty() || !senders.empty(); }

    // Wakes every waiter (Close, or a context that ended).
    void WakeAll() REQUIRES(mu) {
      receivers.NotifyAll();
      room.NotifyAll();
      for (Slot* slot : senders) slot->cv.NotifyAll();
    }
  };

  // Wakes the waiters of `state` when `ctx` ends.
  static std::optional<ScopedAfterFunc> Watch(const Context* ctx, const std::shared_ptr<State>& s) {
    if (!ctx) return std::nullopt;
    std::weak_ptr<State> weak = s;
    return std::optional<ScopedAfterFunc>(std::in_place, *ctx, [weak] {
      if (auto st = weak.lock()) {
        MutexLock lock(st->mu);
        st->WakeAll();
      }
    });
  }

  bool SendImpl(const Context* ctx, T v) {
    auto s = state_;
    auto watch = Watch(ctx, s);
    MutexLock lock(s->mu);
    if (s->closed) return false;
    if (s->capacity > 0) {
      while (s->buffer.size() >= s->capacity && !s->closed && !(ctx && ctx->Done())) {
        s->room.Wait(s->mu);
      }
      if (s->closed || s->buffer.size() >= s->capacity) return false;
      s->buffer.push_back(std::move(v));
      s->receivers.NotifyOne();
      return true;
    }
    Slot slot(&v);
    s->senders.push_back(&slot);
    s->receivers.NotifyOne();
    while (!slot.taken && !s->closed && !(ctx && ctx->Done())) slot.cv.Wait(s->mu);
    if (slot.taken) return true;
    std::erase(s->senders, &slot);
    return false;
  }

  std::optional<T> ReceiveImpl(const Context* ctx) {
    auto s = state_;
    auto watch = Watch(ctx, s);
    MutexLock lock(s->mu);
    while (!s->Ready() && !s->closed && !(ctx && ctx->Done())) s->receivers.Wait(s->mu);
    // Senders still queued at Close have not been woken yet; their values are not handed out.
    if (s->closed || !s->Ready()) return std::nullopt;
    return TakeFront(*s);
  }

  // Takes the first buffered value, or the first waiting sender's value and wakes that sender;
  // a value must be ready.
  static T TakeFront(State& s) REQUIRES(s.mu) {
    if (!s.buffer.empty()) {
      T out(std::move(s.buffer.front()));
      s.buffer.pop_front();
      s.room.NotifyOne();
      return out;
    }
    Slot* slot = s.senders.front();
    s.senders.pop_front();
    T out(std::move(*slot->value));
    slot->taken = true;
    slot->cv.NotifyOne();  // under mu: the slot lives until its sender has the lock back
    return out;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tandrel
