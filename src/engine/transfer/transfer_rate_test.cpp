#include "engine/transfer/transfer_rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/transfer_job.h"

namespace tandrel::transfer {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(TransferRateTest, UpdatesAtMostOncePerInterval) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, clock);

  clock->Advance(900ms);  // sooner than the interval after creation
  rate->Update(500, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 0);

  clock->Advance(1100ms);  // 2 s after creation: 500 bytes in 2 s
  rate->Update(500, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 250);
  EXPECT_EQ(rate->RemainingTime(), 2);

  clock->Advance(500ms);  // too soon: nothing changes, not even the reference point
  rate->Update(900, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 250);

  clock->Advance(500ms);  // 1 s after the last recomputation, 100 bytes fewer than before
  rate->Update(400, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 250);
  EXPECT_EQ(rate->RemainingTime(), 2);

  clock->Advance(1s);  // measured from the smaller count: 0 bytes moved
  rate->Update(400, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 0);
  EXPECT_EQ(rate->RemainingTime(), 0);
}

TEST(TransferRateTest, InertRateNeverChangesAndEncodesAsZeros) {
  TransferRate inert;
  inert.Update(100, 200);
  EXPECT_EQ(json::Encode(inert), R"({"bytesPerSecond":0,"remainingTime":0})");
}

TEST(TransferRateTest, ReadersSeeWholeValuesWhileUpdated) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, clock);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t i = 1; i <= 2000; ++i) {
      clock->Advance(1s);
      rate->Update(i * 1000, 10'000'000);
    }
    stop = true;
  });
  while (!stop) {
    auto v = rate->Get();
    ASSERT_TRUE(v.bytesPerSecond == 0 || v.bytesPerSecond == 1000) << v.bytesPerSecond;
    (void)json::Encode(rate);
  }
  writer.join();
}

}  // namespace
}  // namespace tandrel::transfer
