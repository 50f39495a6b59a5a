/*
 * Checks the formatting helpers against fixed inputs, including clamped, unknown and rounding
 * cases.
 */
#include "cli/human.h"

#include <gtest/gtest.h>

namespace tandrel::cli {
namespace {

TEST(HumanTest, Sizes) {
  // INT64_MAX cannot climb past the last unit and prints as 8.0 EiB; negative sizes print like
  // zero.
  const std::pair<int64_t, std::string> cases[] = {
      {-5, "0 B"},           {0, "0 B"},           {1023, "1023 B"},
      {1024, "1.0 KiB"},     {1536, "1.5 KiB"},    {1048550, "1.0 MiB"},  // rounds up a unit
      {3 << 20, "3.0 MiB"},  {5LL << 40, "5.0 TiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(FormatSize(bytes), want) << bytes;
  EXPECT_EQ(FormatRate(2.5 * 1024 * 1024), "2.5 MiB/s");
  EXPECT_EQ(FormatRate(-1), "0 B/s");
}

TEST(HumanTest, TimesPercentsAndBars) {
  EXPECT_EQ(FormatEta(-1), "-");
  EXPECT_EQ(FormatEta(0.2), "1s");
  EXPECT_EQ(FormatEta(185), "3m05s");
  EXPECT_EQ(FormatEta(7380), "2h03m");
  EXPECT_EQ(FormatPercent(1, 3), " 33%");
  EXPECT_EQ(FormatPercent(5, 0), "  -%");
  EXPECT_EQ(FormatPercent(9, 4), "100%");
  EXPECT_EQ(Bar(0, 10, 4), "[    ]");
  EXPECT_EQ(Bar(5, 10, 4), "[=>  ]");
  EXPECT_EQ(Bar(10, 10, 4), "[====]");
  // A done count above the total fills the bar without overflowing it; a zero total leaves it
  // empty.
  EXPECT_EQ(Bar(50, 10, 4), "[====]");
  EXPECT_EQ(Bar(3, 0, 4), "[    ]");
}

}  // namespace
}  // namespace tandrel::cli
