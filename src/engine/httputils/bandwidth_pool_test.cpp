#include "engine/httputils/bandwidth_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/httputils/manual_pool_clock.h"

namespace tandrel::httputils {
namespace {

using namespace std::chrono_literals;

using ManualClock = testing::ManualPoolClock;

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

}  // namespace
}  // namespace tandrel::httputils
