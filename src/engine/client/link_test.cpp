// Paging and rate-limit headers, and the back-off table: pure functions.
#include "engine/client/link.h"

#include <gtest/gtest.h>

#include "engine/client/api_client.h"
#include "engine/client/ratelimit.h"

namespace tandrel::client {
namespace {

using namespace std::chrono_literals;

TEST(LinkTest, SplitsOnlyAtCommasOutsideBrackets) {
  // The children listing's query holds a raw comma; splitting at every comma would lose "next".
  auto link = NewLink(R"(<https://h/v2/assets/1/children?page=1&sort=name,id>; rel="first", )"
                      R"(<http://h/v2/assets/1/children?page=3&sort=name,id>; rel="next", )"
                      R"(<https://h/v2/assets/1/children?page=9&sort=name,id>; rel="last")");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->First, "https://h/v2/assets/1/children?page=1&sort=name,id");
  EXPECT_EQ(link->Next, "https://h/v2/assets/1/children?page=3&sort=name,id");
  EXPECT_EQ(link->Last, "https://h/v2/assets/1/children?page=9&sort=name,id");
  EXPECT_EQ(link->Prev, "");
}

TEST(LinkTest, Cases) {
  struct Case {
    const char* header;
    std::optional<std::string> next;  // nothing: no Link at all
  };
  std::vector<Case> cases = {
      {"", std::nullopt},
      {R"(<https://h/a>; rel="last")", ""},
      {R"(rel="next")", ""},                // no URL in brackets: ignored
      {R"(<https://h/a; rel="next")", ""},  // unterminated bracket
      {R"(<https://h/1>; rel="next", <https://h/2>; rel="next")", "https://h/2"},  // later wins
      {R"(<https://h/?x=http://y>; rel="next")", "https://h/?x=http://y"},  // only a leading http
      {R"(<https://h/rel="next">; rel="prev")", ""},  // a relation inside the URL is no relation
      {R"(<https://h/n>;rel="next")", "https://h/n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto link = NewLink(c.header);
    ASSERT_EQ(link.has_value(), c.next.has_value());
    if (link) {
      EXPECT_EQ(link->Next, *c.next);
    }
  }
}

TEST(RatelimitTest, WaitTimes) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::optional<Duration> wait;  // nothing: no Ratelimit
  };
  auto h = [](const char* limit, const char* remaining, const char* window) {
    std::map<std::string, std::string> m;
    if (limit) m["X-RateLimit-Limit"] = limit;
    if (remaining) m["x-ratelimit-remaining"] = remaining;
    if (window) m["x-ratelimit-window"] = window;
    return m;
  };
  std::vector<Case> cases = {
      {h("10", "1", "60000"), 6s},
      {h("10", "2", "60000"), 0s},
      {h("10", "0", "1500"), 1s},  // rounded up to a whole second
      {h("7", "0", "60000"), 9s},
      {h("0", "1", "60000"), 60s},  // no limit given: the whole window
      {h("1", "0", "999999999999999"), Ratelimit::kMaxWait},
      {h("10", "1", "-5"), 0s},
      {h(nullptr, "1", "60000"), std::nullopt},
      {h("10", "x", "60000"), std::nullopt},
      {h("10", "1", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderMap headers(c.headers.begin(), c.headers.end());
    auto rl = NewRatelimit(headers);
    ASSERT_EQ(rl.has_value(), c.wait.has_value());
    if (rl) {
      EXPECT_EQ(rl->WaitTime(), *c.wait);
    }
  }
}

TEST(BackoffTest, DoublesUpTo120Seconds) {
  std::vector<int64_t> want = {1, 2, 4, 8, 16, 32, 64, 120, 120, 120};
  for (int i = 0; i < static_cast<int>(want.size()); ++i) {
    EXPECT_EQ(ExponentialBackoffDelay(i), std::chrono::seconds(want[i])) << i;
  }
  EXPECT_EQ(ExponentialBackoffDelay(5000), 120s);
}

TEST(RequestPathTest, HidesQueryAndRefreshToken) {
  EXPECT_EQ(RequestPath("https://h:1/v2/assets/a?include=cover_asset"), "/v2/assets/a");
  EXPECT_EQ(RequestPath("https://h/v2/auth/refresh_tokens/s3cr3t/apply"),
            "/v2/auth/refresh_tokens/<redacted>/apply");
  EXPECT_EQ(RequestPath("https://h"), "/");
}

}  // namespace
}  // namespace tandrel::client
