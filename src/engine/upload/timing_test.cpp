// The create-asset back-off: doubling from the first wait, capped, scaled with the other waits,
// and never overflowing however many failures came before.
#include "engine/upload/timing.h"

#include <gtest/gtest.h>

namespace tandrel::upload {
namespace {

using namespace std::chrono_literals;

TEST(UploadTiming, CreateRetryWaitsDoubleUpToTheirCap) {
  const UploadTiming product;
  const UploadTiming scaled = product.Scaled(0.05);
  struct Case {
    int failures;
    Duration product, scaled;
  };
  const Case cases[] = {
      {1, 2s, 100ms},  {2, 4s, 200ms},  {3, 8s, 400ms},  {5, 32s, 1600ms},
      {6, 60s, 3s},    {7, 60s, 3s},    {1000, 60s, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(product.CreateRetryWait(c.failures), c.product);
    EXPECT_EQ(scaled.CreateRetryWait(c.failures), c.scaled);
  }
  EXPECT_EQ(scaled.cleanupDeadline, product.cleanupDeadline) << "a bound, not a wait";
  EXPECT_EQ(scaled.createAttempts, product.createAttempts);
}

}  // namespace
}  // namespace tandrel::upload
