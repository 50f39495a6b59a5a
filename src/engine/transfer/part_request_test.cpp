// The request skeleton of part transfers: a cancel ends running requests at once.
#include "engine/transfer/part_request.h"

#include <gtest/gtest.h>

#include "testing/part_transfer_fixture.h"

namespace tandrel::transfer {
namespace {

using namespace testing;

TEST_F(PartTransferTest, CancelEndsRunningRequestsAtOnce) {
  std::string id = seed(pattern(4 * MiB));
  Fault({{"target", "storage_get"},
         {"action", "stall"},
         {"after_bytes", 100000},
         {"seconds", 60},
         {"count", -1}});
  MakeManager(TransferType::Download, 4);
  auto job = MakeJob("job", TransferType::Download);
  job->AddFile("f", (dir / "out").string(), 4 * MiB, MiB, {sign(id)});
  ASSERT_TRUE(Eventually([&] { return manager->TransfersStats().count == 4; }));
  std::this_thread::sleep_for(100ms);  // the bodies have begun and stalled
  EXPECT_TRUE(manager->CancelJob("job"));
  // The stall lasts a minute; the requests end with their context.
  EXPECT_TRUE(Eventually([&] { return manager->TransfersStats() == Manager::TransferCounts{}; }, 5s));
  EXPECT_TRUE(job->Failures().empty());
}

}  // namespace
}  // namespace tandrel::transfer
