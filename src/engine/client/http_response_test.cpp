#include "engine/client/http_response.h"

#include <gtest/gtest.h>

namespace tandrel::client {
namespace {

TEST(HttpResponseTest, HeaderNamesIgnoreCase) {
  HttpResponse r;
  r.headers["X-RateLimit-Remaining"] = "1";
  r.headers["x-ratelimit-remaining"] = "2";
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.at("X-RATELIMIT-REMAINING"), "2");
  EXPECT_EQ(r.headers.count("x-ratelimit-limit"), 0u);
  // Names that differ only past a shared prefix stay distinct.
  r.headers["Link"] = "a";
  r.headers["Linkage"] = "b";
  EXPECT_EQ(r.headers.find("LINK")->second, "a");
}

}  // namespace
}  // namespace tandrel::client
