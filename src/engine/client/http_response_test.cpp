#include "engine/client/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::client {
namespace {

// Values are assigned as strings: GCC 12 takes a literal assigned to a fresh map entry for an
// overlapping copy (-Wrestrict).
using namespace std::string_literals;

TEST(HttpResponseTest, HeaderNamesIgnoreCase) {
  HttpResponse r;
  r.headers["X-RateLimit-Remaining"] = "1"s;
  r.headers["x-ratelimit-remaining"] = "2"s;
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.at("X-RATELIMIT-REMAINING"), "2");
  EXPECT_EQ(r.headers.count("x-ratelimit-limit"), 0u);
  // Names that differ only past a shared prefix stay distinct.
  r.headers["Link"] = "a"s;
  r.headers["Linkage"] = "b"s;
  EXPECT_EQ(r.headers.find("LINK")->second, "a");
}

}  // namespace
}  // namespace tandrel::client
