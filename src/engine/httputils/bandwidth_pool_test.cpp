#include "engine/httputils/bandwidth_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/manual_clock.h"

namespace tandrel::httputils {
namespace {

using namespace std::chrono_literals;

using tandrel::testing::ManualClock;

// A clock that stands still and whose waits end only when the pool notifies the waiter, so a
// wake-up the pool forgets leaves a stream waiting for good. Records how long each wait was for.
class StillClock : public TimeSource {
 public:
  Clock::time_point Now() const override { return kNow; }
  bool SleepUntil(const Context& ctx, Clock::time_point) const override {
    ctx.Wait();
    return false;
  }
  void WaitUntil(CondVar& cv, Mutex& mu, Clock::time_point deadline) const override
      REQUIRES(mu) {
    {
      std::lock_guard waitsLock(mu_);
      waits_.push_back(deadline - kNow);
    }
    cv.Wait(mu);
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  static constexpr Clock::time_point kNow{Duration(1'000'000'000)};
  mutable std::mutex mu_;
  mutable std::vector<Duration> waits_;  // guarded by mu_
};

// Eventually false means a wake-up was lost.
using tandrel::testing::Eventually;

// Streams that each ask the pool once for their number of bytes, each with a context of its
// own; they join the line in the order given.
class Line {
 public:
  Line(const BandwidthPoolPtr& pool, const std::vector<size_t>& wants)
      : pool_(pool), results_(wants.size()) {
    for (size_t i = 0; i < wants.size(); ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      cancels_.push_back(cancel);
      threads_.emplace_back([this, pool, ctx = ctx, n = wants[i], i] {
        auto got = pool->Take(*ctx, n);
        std::lock_guard lock(mu_);
        results_[i] = got;
        done_.push_back(static_cast<int>(i));
      });
      EXPECT_TRUE(Eventually([&] { return pool->GetStats().waiting == i + 1; }));
    }
  }
  ~Line() {
    for (auto& cancel : cancels_) cancel();
    pool_->SetBandwidth(kUnlimited);  // frees streams whose wake-up was lost, to fail, not hang
    for (auto& t : threads_) t.join();
  }
  void End(int i) { cancels_[i](); }
  // The streams whose takes have returned, once there are `count` (in the order of their
  // numbers: streams that go at nearly the same time may note it in either order).
  std::vector<int> Done(size_t count) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu_);
      return done_.size() >= count;
    })) << "fewer than " << count << " streams went on";
    std::lock_guard lock(mu_);
    std::vector<int> done = done_;
    std::sort(done.begin(), done.end());
    return done;
  }
  std::optional<Result<size_t>> Got(int i) {
    std::lock_guard lock(mu_);
    return results_[i];
  }

 private:
  BandwidthPoolPtr pool_;
  std::vector<CancelFunc> cancels_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::optional<Result<size_t>>> results_;  // guarded by mu_
  std::vector<int> done_;                               // guarded by mu_
};

// Streams that take bytes from one pool as fast as it lets them and count what they got.
class Streams {
 public:
  Streams(BandwidthPoolPtr pool, int n) : pool_(std::move(pool)), got_(n) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        while (auto granted = pool_->Take(*ctx_, 1 << 20))
          got_[i] += static_cast<int64_t>(*granted);
      });
    }
  }
  ~Streams() {
    cancel_();
    for (auto& t : threads_) t.join();
  }
  // Waits (in real time) until every stream waits inside the pool and none can go on.
  void Settle(size_t quantum) {
    while (true) {
      auto s = pool_->GetStats();
      if (s.waiting == threads_.size() && s.tokens < static_cast<int64_t>(quantum)) return;
      std::this_thread::sleep_for(200us);
    }
  }
  std::vector<int64_t> Got() const {
    std::vector<int64_t> out;
    for (auto& g : got_) out.push_back(g.load());
    return out;
  }
  int64_t Total() const {
    int64_t sum = 0;
    for (auto v : Got()) sum += v;
    return sum;
  }

 private:
  BandwidthPoolPtr pool_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::vector<std::atomic<int64_t>> got_;
  std::vector<std::thread> threads_;
};

TEST(BandwidthPoolTest, FourStreamsShareTheRateEvenlyAndFollowAChange) {
  auto clock = std::make_shared<ManualClock>();
  auto pool = BandwidthPool::Create(400'000, clock);  // quantum: a tenth, 40000 bytes
  Streams streams(pool, 4);
  streams.Settle(40'000);
  EXPECT_EQ(streams.Total(), 0);  // a limit starts from an empty bucket

  for (int step = 0; step < 400; ++step) {  // 4 s in steps of 10 ms
    clock->Advance(10ms);
    streams.Settle(40'000);
  }
  EXPECT_EQ(streams.Got(), (std::vector<int64_t>(4, 400'000)));

  // Doubled mid-transfer: the next second moves twice as much, still evenly (quantum 64 KiB).
  pool->SetBandwidth(800'000);
  std::vector<int64_t> before = streams.Got();
  for (int step = 0; step < 100; ++step) {
    clock->Advance(10ms);
    streams.Settle(BandwidthPool::kMaxQuantum);
  }
  std::vector<int64_t> after = streams.Got();
  int64_t moved = streams.Total() - 1'600'000;
  EXPECT_LE(moved, 800'000);
  EXPECT_GT(moved, 800'000 - static_cast<int64_t>(BandwidthPool::kMaxQuantum));
  int64_t least = INT64_MAX, most = 0;
  for (size_t i = 0; i < 4; ++i) {
    least = std::min(least, after[i] - before[i]);
    most = std::max(most, after[i] - before[i]);
  }
  EXPECT_LE(most - least, static_cast<int64_t>(BandwidthPool::kMaxQuantum));
}

TEST(BandwidthPoolTest, UnlimitedReleasesWaitersAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  auto pool = BandwidthPool::Create(1000, clock);
  Streams streams(pool, 4);
  streams.Settle(100);
  EXPECT_EQ(streams.Total(), 0);
  pool->SetBandwidth(kUnlimited);  // the clock stands still: only the change frees them
  while (streams.Total() < (4 << 20)) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool->Bandwidth(), kUnlimited);
  for (int64_t none : {int64_t{0}, int64_t{-5}}) {
    pool->SetBandwidth(none);  // no limit of nothing: it would stall every transfer
    EXPECT_EQ(pool->Bandwidth(), kUnlimited);
  }
}

TEST(BandwidthPoolTest, AWaitEndsWithItsContext) {
  auto clock = std::make_shared<ManualClock>();
  auto pool = BandwidthPool::Create(1000, clock);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<size_t> got = 0;
  std::thread waiter([&, ctx = ctx] { got = pool->Take(*ctx, 500); });
  while (pool->GetStats().waiting == 0) std::this_thread::sleep_for(1ms);
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kContextCanceled);
  EXPECT_EQ(pool->GetStats().waiting, 0u);
}

TEST(BandwidthPoolTest, WrappedStreamsPayOnlyForWhatMoved) {
  auto clock = std::make_shared<ManualClock>();
  auto pool = BandwidthPool::Create(100'000, clock);  // quantum 10000
  clock->Advance(100ms);                              // 10000 tokens
  auto ctx = Context::Background();

  // A short read gives back what it did not use.
  Reader reader = pool->WrapReader(ctx, [](std::span<char> buf) -> Result<size_t> {
    return std::min<size_t>(buf.size(), 3000);
  });
  std::array<char, 1 << 16> buf;
  auto n = reader(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3000u);
  EXPECT_EQ(pool->GetStats().tokens, 7000);

  // A large write passes in quanta.
  std::vector<size_t> pieces;
  Writer writer = pool->WrapWriter(ctx, [&](std::span<const char> d) -> Result<void> {
    pieces.push_back(d.size());
    return {};
  });
  std::thread feeder([&] {
    for (int i = 0; i < 30; ++i) {
      clock->Advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<char> data(25'000);
  ASSERT_TRUE(writer(data));
  feeder.join();
  EXPECT_EQ(pieces, (std::vector<size_t>{10000, 10000, 5000}));
}

// Each stream sleeps until the pool wakes it, so these show that a stream leaving the line wakes
// the one whose turn comes next.
TEST(BandwidthPoolTest, AStreamLeavingTheLineHoldsUpNoOne) {
  constexpr size_t kQuantum = BandwidthPool::kMaxQuantum;
  struct Case {
    int leaves;
    std::vector<int> doneBeforeRefill;  // the streams that go on before more tokens come
  };
  for (const auto& [leaves, doneBeforeRefill] : {
           Case{0, {0, 1, 2}},  // the front's turn passes to the byte behind it, and on
           Case{1, {1}},
           Case{2, {2}},
       }) {
    SCOPED_TRACE(leaves);
    auto clock = std::make_shared<StillClock>();
    auto pool = BandwidthPool::Create(20 * kQuantum, clock);  // the bucket holds two quanta
    // The front wants a whole quantum, the two behind it a byte each; half a quantum is there.
    Line line(pool, {kQuantum, 1, 1});
    pool->Refund(kQuantum / 2);  // the clock stands still: tokens come only this way
    line.End(leaves);
    EXPECT_EQ(line.Done(doneBeforeRefill.size()), doneBeforeRefill);
    auto ended = line.Got(leaves);
    ASSERT_TRUE(ended && !*ended);
    EXPECT_EQ(ended->error().Message(), kContextCanceled);

    pool->Refund(2 * kQuantum);  // wakes only the front; the one behind it goes by the hand-over
    EXPECT_EQ(line.Done(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool->GetStats().waiting, 0u);
    for (int i = 0; i < 3; ++i) {
      if (i == leaves) continue;
      auto got = line.Got(i);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, i == 0 ? kQuantum : 1u);
    }
  }
}

TEST(BandwidthPoolTest, LiftingTheLimitFreesTheWholeLine) {
  auto pool = BandwidthPool::Create(1000, std::make_shared<StillClock>());
  Line line(pool, {500, 500, 500});
  pool->SetBandwidth(kUnlimited);
  EXPECT_EQ(line.Done(3).size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto got = line.Got(i);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 500u);
  }
}

TEST(BandwidthPoolTest, TheFrontRecomputesItsWaitWhenTheRateChanges) {
  auto clock = std::make_shared<StillClock>();
  auto pool = BandwidthPool::Create(1000, clock);
  Line line(pool, {100});
  ASSERT_TRUE(Eventually([&] { return clock->Waits().size() == 1; }));
  pool->SetBandwidth(10'000);
  ASSERT_TRUE(Eventually([&] { return clock->Waits().size() == 2; }));
  std::vector<Duration> waits = clock->Waits();
  EXPECT_NEAR(std::chrono::duration<double>(waits[0]).count(), 0.1, 1e-6);   // 100 B at 1000 B/s
  EXPECT_NEAR(std::chrono::duration<double>(waits[1]).count(), 0.01, 1e-6);  // at 10000 B/s
}

// A wrapped stream registers the wake-up on its context once, for all its waits.
TEST(BandwidthPoolTest, AWrappedStreamsWaitsEndWithItsContext) {
  auto pool = BandwidthPool::Create(1000, std::make_shared<StillClock>());  // quantum 100
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<size_t> pieces;  // guarded by mu
  Writer writer = pool->WrapWriter(ctx, [&](std::span<const char> d) -> Result<void> {
    std::lock_guard lock(mu);
    pieces.push_back(d.size());
    return {};
  });
  auto piecesSoFar = [&] {
    std::lock_guard lock(mu);
    return pieces.size();
  };
  std::optional<Result<void>> wrote;
  std::atomic<bool> returned = false;
  std::thread stream([&] {
    std::vector<char> data(250);
    wrote = writer(data);
    returned = true;
  });
  for (size_t n = 1; n <= 2; ++n) {
    EXPECT_TRUE(Eventually([&] { return pool->GetStats().waiting == 1; }));
    pool->Refund(100);
    EXPECT_TRUE(Eventually([&] { return piecesSoFar() == n; }));
  }
  EXPECT_TRUE(Eventually([&] { return pool->GetStats().waiting == 1; }));
  cancel();
  bool ended = Eventually([&] { return returned.load(); });
  if (!ended) pool->SetBandwidth(kUnlimited);  // to fail, not hang
  stream.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(wrote && !*wrote);
  EXPECT_EQ(wrote->error().Message(), kContextCanceled);
  EXPECT_EQ(pieces, (std::vector<size_t>{100, 100}));
  EXPECT_EQ(pool->GetStats().waiting, 0u);
}

}  // namespace
}  // namespace tandrel::httputils
