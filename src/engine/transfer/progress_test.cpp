/*
 * Checks that a frozen item record keeps the rate of its hand-over while the live rate moves on.
 */
#include "engine/transfer/progress.h"

#include <gtest/gtest.h>

#include "engine/transfer/transfer_rate.h"
#include "testing/transfer_job.h"

namespace tandrel::transfer {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(ProgressJsonTest, FrozenRateKeepsTheValuesOfTheHandOver) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, clock);
  ItemProgress p;
  p.TransferRate = rate;
  clock->Advance(1s);
  rate->Update(100, 1000);
  // Frozen at 100 B/s; the live rate then measures 200 more bytes over the next second, giving
  // 200.
  ItemProgress frozen = p.WithFrozenRate();
  clock->Advance(1s);
  rate->Update(300, 1000);
  EXPECT_EQ(frozen.TransferRate->BytesPerSecond(), 100);
  EXPECT_EQ(p.TransferRate->BytesPerSecond(), 200);
}

}  // namespace
}  // namespace tandrel::transfer
