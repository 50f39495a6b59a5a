#include "engine/httputils/bandwidth_pool.h"

#include <algorithm>

namespace tandrel::httputils {

namespace {

class SteadyPoolClock : public PoolClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 Clock::time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

constexpr double kBurstSeconds = 0.1;

}  // namespace

struct BandwidthPool::Waiter {
  Waiter* next = nullptr;
};

std::shared_ptr<BandwidthPool> BandwidthPool::Create(int64_t bytesPerSecond,
                                                     std::shared_ptr<PoolClock> clock) {
  if (!clock) clock = std::make_shared<SteadyPoolClock>();
  return std::shared_ptr<BandwidthPool>(new BandwidthPool(bytesPerSecond, std::move(clock)));
}

BandwidthPool::BandwidthPool(int64_t bytesPerSecond, std::shared_ptr<PoolClock> clock)
    : clock_(std::move(clock)),
      shared_(std::make_shared<Shared>()),
      rate_(bytesPerSecond > 0 ? bytesPerSecond : kUnlimited),
      last_(clock_->Now()) {}

double BandwidthPool::capacityLocked() const {
  return std::max(static_cast<double>(rate_.load()) * kBurstSeconds,
                  static_cast<double>(quantumLocked()));
}

size_t BandwidthPool::quantumLocked() const {
  int64_t tenth = rate_.load() / 10;
  return static_cast<size_t>(std::clamp<int64_t>(tenth, 1, kMaxQuantum));
}

void BandwidthPool::refillLocked(Clock::time_point now) {
  if (now > last_) {
    double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(capacityLocked(), tokens_ + seconds * static_cast<double>(rate_.load()));
    last_ = now;
  }
}

void BandwidthPool::SetBandwidth(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) bytesPerSecond = kUnlimited;
  std::lock_guard lock(shared_->mu);
  Clock::time_point now = clock_->Now();
  if (rate_.load() == kUnlimited) {
    // A limit starts from an empty bucket.
    tokens_ = 0;
    last_ = now;
  } else {
    refillLocked(now);
  }
  rate_.store(bytesPerSecond);
  if (bytesPerSecond != kUnlimited) tokens_ = std::min(tokens_, capacityLocked());
  shared_->cv.notify_all();
}

Result<size_t> BandwidthPool::Take(const Context& ctx, size_t n) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (n == 0 || rate_.load() == kUnlimited) return n;
  std::shared_ptr<Shared> shared = shared_;
  // Registered before the lock is taken: the callback runs at once when ctx has already ended.
  ScopedAfterFunc wake(ctx, [shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  Waiter me;
  if (tail_) {
    tail_->next = &me;
  } else {
    head_ = &me;
  }
  tail_ = &me;
  ++waiting_;
  auto leave = [&] {
    // Unlink `me` from the line and let the next stream look at its turn.
    Waiter** link = &head_;
    Waiter* prev = nullptr;
    while (*link != &me) {
      prev = *link;
      link = &(*link)->next;
    }
    *link = me.next;
    if (tail_ == &me) tail_ = prev;
    --waiting_;
    shared->cv.notify_all();
  };
  for (;;) {
    if (auto err = ctx.Err()) {
      leave();
      return Fail(*err);
    }
    if (rate_.load() == kUnlimited) {
      leave();
      return n;
    }
    if (head_ != &me) {
      shared->cv.wait(lock);
      continue;
    }
    size_t want = std::min(n, quantumLocked());
    Clock::time_point now = clock_->Now();
    refillLocked(now);
    if (tokens_ >= static_cast<double>(want)) {
      tokens_ -= static_cast<double>(want);
      leave();
      return want;
    }
    double missing = static_cast<double>(want) - tokens_;
    auto needed = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(missing / static_cast<double>(rate_.load())));
    clock_->WaitUntil(shared->cv, lock, now + needed + Duration(1));
  }
}

void BandwidthPool::Refund(size_t n) {
  if (n == 0) return;
  std::lock_guard lock(shared_->mu);
  if (rate_.load() == kUnlimited) return;
  tokens_ = std::min(capacityLocked(), tokens_ + static_cast<double>(n));
  shared_->cv.notify_all();
}

Reader BandwidthPool::WrapReader(ContextPtr ctx, Reader inner) {
  if (!ctx) ctx = Context::Background();
  auto self = shared_from_this();
  return [self, ctx, inner = std::move(inner)](std::span<char> buf) -> Result<size_t> {
    auto granted = self->Take(*ctx, buf.size());
    if (!granted) return granted;
    auto r = inner(buf.first(*granted));
    if (r && *r < *granted) self->Refund(*granted - *r);
    return r;
  };
}

Writer BandwidthPool::WrapWriter(ContextPtr ctx, Writer inner) {
  if (!ctx) ctx = Context::Background();
  auto self = shared_from_this();
  return [self, ctx, inner = std::move(inner)](std::span<const char> data) -> Result<void> {
    while (!data.empty()) {
      auto granted = self->Take(*ctx, data.size());
      if (!granted) return std::unexpected(granted.error());
      if (auto r = inner(data.first(*granted)); !r) return r;
      data = data.subspan(*granted);
    }
    return {};
  };
}

BandwidthPool::Stats BandwidthPool::GetStats() {
  std::lock_guard lock(shared_->mu);
  int64_t rate = rate_.load();
  if (rate != kUnlimited) refillLocked(clock_->Now());
  return Stats{rate, rate == kUnlimited ? kUnlimited : static_cast<int64_t>(tokens_), waiting_};
}

}  // namespace tandrel::httputils
