#include "engine/logger/utils.h"

#include <gtest/gtest.h>

namespace tandrel::logger {
namespace {

TEST(LogHeaderTest, ClientAndPlatform) {
  const std::string platform = "(linux)";
  EXPECT_EQ(GetLogHeader({{"x-tandrel-client", "transfer/4.2.0"}, {"other", "x"}}),
            "Tandrel Transfer - 4.2.0 " + platform);
  EXPECT_EQ(GetLogHeader({{"x-tandrel-client", "a/b/c"}}), "Tandrel A - b - c " + platform);
  EXPECT_EQ(GetLogHeader({}), "Tandrel  " + platform);
  EXPECT_EQ(GetLogHeader({{"x-tandrel-client", ""}}), "Tandrel  " + platform);
}

}  // namespace
}  // namespace tandrel::logger
