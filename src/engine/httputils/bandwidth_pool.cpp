/*
 * Keeps a token bucket and an intrusive doubly linked line of waiters under one mutex, which lives
 * in a shared Line so that context callbacks can lock it after the pool is gone. Take registers a
 * wake-up for one call and then calls take. Wrapped readers and writers register it once and call
 * take directly. take loops: it checks the context and the rate, queues behind any front, refills,
 * and then either takes up to a quantum or sleeps until the missing tokens would accrue. Refund
 * and SetBandwidth adjust the bucket and wake the front.
 */
#include "engine/httputils/bandwidth_pool.h"

#include <algorithm>

namespace tandrel::httputils {

namespace {

// Capacity in seconds of rate: at 400000 B/s the bucket holds 40000 tokens.
constexpr double kBurstSeconds = 0.1;

}  // namespace

// A stream waiting in the line. It lives on the waiting stream's stack.
struct BandwidthPool::Waiter {
  explicit Waiter(const Context& c) : ctx(&c) {}
  const Context* ctx;  // whose end wakes this waiter; only compared, never read through
  CondVar cv;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

void BandwidthPool::Line::JoinLocked(Waiter& w) {
  w.prev = tail;
  w.next = nullptr;
  (tail ? tail->next : head) = &w;
  tail = &w;
  ++size;
}

void BandwidthPool::Line::LeaveLocked(Waiter& w) {
  (w.prev ? w.prev->next : head) = w.next;
  (w.next ? w.next->prev : tail) = w.prev;
  --size;
  if (!w.prev && head) head->cv.NotifyOne();
}

void BandwidthPool::Line::WakeFrontLocked() {
  if (head) head->cv.NotifyOne();
}

void BandwidthPool::Line::WakeAllLocked() {
  for (Waiter* w = head; w; w = w->next) w->cv.NotifyOne();
}

namespace {

// A wrapped stream's context, with the callback that wakes the stream's waits registered on it
// for as long as the stream lives (declared after ctx, so it is stopped before ctx goes).
struct WatchedContext {
  WatchedContext(ContextPtr c, std::function<void()> wake)
      : ctx(std::move(c)), registration(*ctx, std::move(wake)) {}
  ContextPtr ctx;
  ScopedAfterFunc registration;
};

}  // namespace

std::shared_ptr<BandwidthPool> BandwidthPool::Create(int64_t bytesPerSecond,
                                                     TimeSourcePtr clock) {
  if (!clock) clock = RealTimeSource();
  return std::shared_ptr<BandwidthPool>(new BandwidthPool(bytesPerSecond, std::move(clock)));
}

BandwidthPool::BandwidthPool(int64_t bytesPerSecond, TimeSourcePtr clock)
    : clock_(std::move(clock)),
      line_(std::make_shared<Line>()),
      rate_(bytesPerSecond > 0 ? bytesPerSecond : kUnlimited),
      last_(clock_->Now()) {}

double BandwidthPool::CapacityLocked() const {
  // At 1000 B/s capacity and quantum are both 100. At 5 B/s the burst is 0.5 but the quantum is 1,
  // so capacity is 1 and a front waiter never needs more tokens than the bucket can hold.
  return std::max(static_cast<double>(rate_.load()) * kBurstSeconds,
                  static_cast<double>(QuantumLocked()));
}

size_t BandwidthPool::QuantumLocked() const {
  int64_t tenth = rate_.load() / 10;
  // At 1000 B/s the quantum is 100; at 5 B/s it is 0, clamped to 1; at 800000 B/s it is 80000,
  // clamped to 65536.
  return static_cast<size_t>(std::clamp<int64_t>(tenth, 1, kMaxQuantum));
}

void BandwidthPool::RefillLocked(Clock::time_point now) {
  // A clock that stands still or goes back adds nothing and leaves last_ unchanged.
  if (now > last_) {
    double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(CapacityLocked(), tokens_ + seconds * static_cast<double>(rate_.load()));
    last_ = now;
  }
}

void BandwidthPool::SetBandwidth(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) bytesPerSecond = kUnlimited;
  MutexLock lock(line_->mu);
  Clock::time_point now = clock_->Now();
  // While the pool was unlimited, tokens_ and last_ were not kept up to date. Without resetting
  // last_, the first refill would credit all the time spent unlimited.
  if (rate_.load() == kUnlimited) {
    // A limit starts from an empty bucket.
    tokens_ = 0;
    last_ = now;
  } else {
    // Time already passed is credited at the old rate, before the new one takes effect.
    RefillLocked(now);
  }
  rate_.store(bytesPerSecond);
  if (bytesPerSecond == kUnlimited) {
    line_->WakeAllLocked();
  } else {
    // Lowering the rate shrinks the capacity, so surplus tokens are cut to it.
    tokens_ = std::min(tokens_, CapacityLocked());
    line_->WakeFrontLocked();
  }
}

std::function<void()> BandwidthPool::WakeOnEnd(const Context& ctx) {
  // Captures the shared Line rather than the pool, so the callback can still run after the pool is
  // destroyed. Every waiter of this context is woken, and each one rechecks its context at the top
  // of take's loop.
  return [line = line_, ctx = &ctx] {
    MutexLock lock(line->mu);
    for (Waiter* w = line->head; w; w = w->next) {
      if (w->ctx == ctx) w->cv.NotifyOne();
    }
  };
}

Result<size_t> BandwidthPool::Take(const Context& ctx, size_t n) {
  // This path registers nothing, but take still fails at once on an ended context.
  if (n == 0 || rate_.load() == kUnlimited) return take(ctx, n);
  // Registered before the lock is taken: the callback takes it, and runs at once when ctx has
  // already ended.
  ScopedAfterFunc wake(ctx, WakeOnEnd(ctx));
  return take(ctx, n);
}

Result<size_t> BandwidthPool::take(const Context& ctx, size_t n) {
  if (auto err = ctx.Err()) return Fail(*err);
  // While unlimited, the whole n passes; it is not cut to a quantum.
  if (n == 0 || rate_.load() == kUnlimited) return n;
  MutexLock lock(line_->mu);
  Waiter me(ctx);
  bool queued = false;
  auto join = [&]() REQUIRES(line_->mu) {
    if (!queued) line_->JoinLocked(me);
    queued = true;
  };
  // Every return inside the loop goes through finish, so a Waiter is never left linked once its
  // stack frame ends.
  auto finish = [&](Result<size_t> result) REQUIRES(line_->mu) {
    if (queued) line_->LeaveLocked(me);
    return result;
  };
  for (;;) {
    if (auto err = ctx.Err()) return finish(Fail(*err));
    if (rate_.load() == kUnlimited) return finish(n);
    // A newcomer queues behind any waiter even when tokens are there, which keeps the line first
    // in, first out.
    if (line_->head) join();
    // A waiter that is not at the front has no deadline. It wakes only on a hand-over from
    // LeaveLocked, WakeAllLocked, or the end of its context.
    if (queued && line_->head != &me) {
      me.cv.Wait(line_->mu);
      continue;
    }
    // Our turn, or nobody waits: take a quantum when the tokens are there, else wait at the front.
    size_t want = std::min(n, QuantumLocked());
    Clock::time_point now = clock_->Now();
    RefillLocked(now);
    if (tokens_ >= static_cast<double>(want)) {
      tokens_ -= static_cast<double>(want);
      return finish(want);
    }
    // The front joins even when it was not queued, so newcomers line up behind it and GetStats
    // counts it.
    join();
    // For want 100, tokens 40 and rate 1000: 60 tokens are missing, so the wait is 0.06 s.
    // duration_cast truncates, and the extra tick keeps the wake from landing just short.
    double missing = static_cast<double>(want) - tokens_;
    auto needed = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(missing / static_cast<double>(rate_.load())));
    // Any wake, early or late, just loops and recomputes everything.
    clock_->WaitUntil(me.cv, line_->mu, now + needed + Duration(1));
  }
}

void BandwidthPool::Refund(size_t n) {
  if (n == 0) return;
  MutexLock lock(line_->mu);
  // Tokens are not kept while unlimited, so there is nothing to refund into.
  if (rate_.load() == kUnlimited) return;
  tokens_ = std::min(CapacityLocked(), tokens_ + static_cast<double>(n));
  line_->WakeFrontLocked();
}

Reader BandwidthPool::WrapReader(ContextPtr ctx, Reader inner) {
  if (!ctx) ctx = Context::Background();
  auto self = shared_from_this();
  // Made once per wrapper; the registration lasts as long as any copy of the returned function.
  auto watched = std::make_shared<WatchedContext>(ctx, WakeOnEnd(*ctx));
  return [self, watched, inner = std::move(inner)](std::span<char> buf) -> Result<size_t> {
    // Calls take rather than Take because the wake-up is already registered.
    auto granted = self->take(*watched->ctx, buf.size());
    if (!granted) return granted;
    auto r = inner(buf.first(*granted));
    // If 10000 bytes are granted and the read returns 3000, 7000 tokens go back. A failed read
    // refunds nothing.
    if (r && *r < *granted) self->Refund(*granted - *r);
    return r;
  };
}

Writer BandwidthPool::WrapWriter(ContextPtr ctx, Writer inner) {
  if (!ctx) ctx = Context::Background();
  auto self = shared_from_this();
  auto watched = std::make_shared<WatchedContext>(ctx, WakeOnEnd(*ctx));
  return [self, watched, inner = std::move(inner)](std::span<const char> data) -> Result<void> {
    // Each piece is at most one quantum. Empty data takes no tokens and calls inner never.
    while (!data.empty()) {
      auto granted = self->take(*watched->ctx, data.size());
      // Pieces already passed to inner stay written; the error goes back as Result<void>.
      if (!granted) return std::unexpected(granted.error());
      if (auto r = inner(data.first(*granted)); !r) return r;
      data = data.subspan(*granted);
    }
    return {};
  };
}

BandwidthPool::Stats BandwidthPool::GetStats() {
  MutexLock lock(line_->mu);
  int64_t rate = rate_.load();
  // Refilling first makes the reported tokens include what accrued since the last take. The value
  // is truncated to whole bytes.
  if (rate != kUnlimited) RefillLocked(clock_->Now());
  return Stats{rate, rate == kUnlimited ? kUnlimited : static_cast<int64_t>(tokens_), line_->size};
}

}  // namespace tandrel::httputils
