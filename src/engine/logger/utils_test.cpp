/*
 * Tests the log header for present, absent and empty client values, and tests that EscapeForLog
 * escapes control bytes while leaving ordinary text, backslashes and non-ASCII characters as they
 * are.
 */
#include "engine/logger/utils.h"

#include <gtest/gtest.h>

namespace tandrel::logger {
namespace {

TEST(LogHeaderTest, ClientAndPlatform) {
  // The expected platform is the one a Linux build reports.
  const std::string platform = "(linux)";
  EXPECT_EQ(GetLogHeader({{"x-tandrel-client", "transfer/4.2.0"}, {"other", "x"}}),
            "Tandrel Transfer - 4.2.0 " + platform);
  EXPECT_EQ(GetLogHeader({{"x-tandrel-client", "a/b/c"}}), "Tandrel A - b - c " + platform);
  // With no client value the client part is empty, which leaves two spaces between "Tandrel" and
  // the platform.
  EXPECT_EQ(GetLogHeader({}), "Tandrel  " + platform);
  EXPECT_EQ(GetLogHeader({{"x-tandrel-client", ""}}), "Tandrel  " + platform);
}

TEST(EscapeForLogTest, ControlCharactersCannotEndOrForgeALine) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"clip.mov", "clip.mov"},
      {"a\n2026/01/01 00:00:00 ✅ Completed", "a\\n2026/01/01 00:00:00 ✅ Completed"},
      {std::string("nul\0cr\rtab\tdel\x7f", 15), "nul\\x00cr\\rtab\\tdel\\x7f"},
      {"back\\slash \u6f22", "back\\slash \u6f22"},  // paths keep their separators
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tandrel::logger
