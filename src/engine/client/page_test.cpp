#include "engine/client/page.h"

#include <gtest/gtest.h>

// Compiled here so that the interface header is checked on its own.
#include "engine/client/tandrel_client.h"

namespace tandrel::client {
namespace {

TEST(PageTest, PrintsAsItsError) {
  Page failed{.Err = Error("[403] Forbidden | /v2/assets/1"), .Body = ""};
  EXPECT_EQ(failed.Message(), "[403] Forbidden | /v2/assets/1");
  Page ok{.Err = std::nullopt, .Body = "[]"};
  EXPECT_EQ(ok.Message(), "");
}

}  // namespace
}  // namespace tandrel::client
