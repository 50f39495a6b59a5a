/*
 * Checks Bytes against a table of counts: zero, a negative count, both sides of each unit step,
 * rounding, and the int64 maximum.
 */
#include "engine/data/bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace tandrel::data {
namespace {

TEST(BytesTest, DecimalUnits) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5000, "-5000 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {999999, "1000.0 KB"},
      {1000000, "1.0 MB"},
      {1049000, "1.0 MB"},
      {1500000, "1.5 MB"},
      {123456789012, "123.5 GB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  // Each failure is reported together with the count that produced it.
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace tandrel::data
