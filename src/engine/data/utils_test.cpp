/*
 * Tests that Contains matches whole strings exactly, and that the min and max helpers work at the
 * int64 limits.
 */
#include "engine/data/utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tandrel::data {
namespace {

TEST(UtilsTest, ContainsMatchesExactly) {
  const std::vector<std::string> list = {"abc", "de"};
  EXPECT_TRUE(Contains(list, "de"));
  EXPECT_FALSE(Contains(list, "ABC"));
  // A prefix or a longer text fails, because equality compares the whole string.
  EXPECT_FALSE(Contains(list, "ab"));
  EXPECT_FALSE(Contains(list, "abcd"));
  EXPECT_FALSE(Contains({}, ""));
}

TEST(UtilsTest, MinMaxAtTheLimits) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(MinInt64(lo, hi), lo);
  EXPECT_EQ(MaxInt64(lo, hi), hi);
  // Values just around zero check the direction of the comparison as well as the extremes.
  EXPECT_EQ(MinInt64(-1, 0), -1);
  EXPECT_EQ(MaxInt64(-1, 0), 0);
}

}  // namespace
}  // namespace tandrel::data
