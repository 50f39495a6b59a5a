// BandwidthPool: one bandwidth limit shared by every stream it wraps (one pool per transfer
// manager, so a limit applies to the sum of one direction's transfers).
//
// A token bucket: tokens accrue at the pool's rate, up to a tenth of a second's worth (at least
// one quantum), and a stream moves a byte for each token it takes. Streams take turns: a waiting
// stream joins the back of one first-in, first-out line and takes at most one quantum (a tenth of
// a second's bytes, between 1 and 64 KiB) when its turn comes, then queues again for more. So
// concurrently waiting streams share the rate evenly, whatever their buffer sizes, and no stream
// waits behind another's large request. A stream that finds the line empty and enough tokens
// takes them without queueing.
//
// SetBandwidth applies at once: the stream at the front recomputes its wait, and a change to
// unlimited releases every waiter. kUnlimited (the largest signed 64-bit number) turns the pool
// off: wrapped streams then pass straight through without taking its lock. A wait ends at once
// when the waiting stream's Context ends, with the context's error; the stream leaves the line,
// and when it was at the front the next one takes its turn.
//
// Waking: each waiting stream sleeps on a condition variable of its own, and only a stream with a
// reason to look again is woken. The front is woken when the stream before it leaves, the rate
// changes or tokens are refunded; every waiter when the rate becomes unlimited; a stream whose
// context ends by a callback registered on that context. Take registers that callback for each
// call; a wrapped stream registers it once for its whole life, so its many quanta cost none.
//
// Every operation may be called from any task. The bucket and the line are guarded by the pool's
// mutex, and a waiter's condition variable is notified only with that mutex held (the waiter
// lives on its stream's stack and may leave as soon as the mutex is free). Context callbacks
// take the pool's mutex, so Take registers them before taking it. A wrapped stream calls its
// inner stream outside of the mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/time_source.h"
#include "engine/httputils/stream.h"

namespace tandrel::httputils {

inline constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

class BandwidthPool : public std::enable_shared_from_this<BandwidthPool> {
 public:
  static constexpr size_t kMaxQuantum = 64 * 1024;

  struct Stats {
    int64_t bandwidth;  // bytes per second, or kUnlimited
    int64_t tokens;     // bytes that may pass now without waiting
    size_t waiting;     // streams waiting for their turn or for tokens
  };

  // A pool with `bytesPerSecond` (kUnlimited for none) on `clock` (the real one when null).
  static std::shared_ptr<BandwidthPool> Create(int64_t bytesPerSecond,
                                               TimeSourcePtr clock = nullptr);

  // Changes the limit. A value of 0 or below means unlimited: a limit of nothing would stall
  // every transfer until it fails.
  void SetBandwidth(int64_t bytesPerSecond);
  int64_t Bandwidth() const { return rate_.load(); }

  // Waits for the turn of the calling stream and for tokens, and takes between 1 and `n` bytes'
  // worth (at most one quantum). Fails with the context's error when `ctx` ends first.
  Result<size_t> Take(const Context& ctx, size_t n);
  // Gives back tokens that a stream took but did not use (a short read).
  void Refund(size_t n);

  // A reader whose reads take tokens first.
  Reader WrapReader(ContextPtr ctx, Reader inner);
  // A writer whose writes pass in quanta, each after taking its tokens.
  Writer WrapWriter(ContextPtr ctx, Writer inner);

  Stats GetStats();

 private:
  struct Waiter;
  // The mutex and the line: shared with the context callbacks, which may outlive the pool.
  struct Line {
    Mutex mu;  // a leaf lock (the clock's wait releases it)
    Waiter* head GUARDED_BY(mu) = nullptr;  // first in, first out
    Waiter* tail GUARDED_BY(mu) = nullptr;
    size_t size GUARDED_BY(mu) = 0;

    void JoinLocked(Waiter& w) REQUIRES(mu);
    // Takes `w` out of the line; when it was the front, wakes the new front.
    void LeaveLocked(Waiter& w) REQUIRES(mu);
    void WakeFrontLocked() REQUIRES(mu);
    void WakeAllLocked() REQUIRES(mu);
  };

  BandwidthPool(int64_t bytesPerSecond, TimeSourcePtr clock);
  // The callback that ends the waits of streams using `ctx` when it ends.
  std::function<void()> WakeOnEnd(const Context& ctx);
  // Take, with WakeOnEnd(ctx) already registered on ctx.
  Result<size_t> take(const Context& ctx, size_t n);
  void RefillLocked(Clock::time_point now) REQUIRES(line_->mu);
  double CapacityLocked() const REQUIRES(line_->mu);
  size_t QuantumLocked() const REQUIRES(line_->mu);

  TimeSourcePtr clock_;
  const std::shared_ptr<Line> line_;
  std::atomic<int64_t> rate_;  // written under line_->mu, read without it
  double tokens_ GUARDED_BY(line_->mu) = 0;
  Clock::time_point last_ GUARDED_BY(line_->mu);  // when tokens_ was last refilled
};

using BandwidthPoolPtr = std::shared_ptr<BandwidthPool>;

}  // namespace tandrel::httputils
