#include "engine/proxy/socks_tunnel.h"

#include <gtest/gtest.h>

namespace tandrel::proxy {
namespace {

using namespace std::string_literals;

TEST(SocksTunnelTest, Socks5Messages) {
  const ProxyURL anonymous{"socks5h", "proxy", 1080, {}, {}};
  const ProxyURL login{"socks5h", "proxy", 1080, "ann", "p:w"};
  EXPECT_EQ(Socks5Greeting(anonymous), "\x05\x01\x00"s);
  EXPECT_EQ(Socks5Greeting(login), "\x05\x02\x00\x02"s);
  EXPECT_EQ(Socks5Login(login).value(), "\x01\x03"s + "ann" + "\x03" + "p:w");

  const struct {
    std::string host;
    std::string want;  // empty: an error
  } cases[] = {
      {"127.0.0.1", "\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"s},
      {"::1", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s},
      {"api.tandrel.com", "\x05\x01\x00\x03\x0f"s + "api.tandrel.com" + "\x01\xbb"},
      {"", ""},
      {std::string(256, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto got = Socks5Connect(c.host, 443);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.host;
    } else {
      EXPECT_EQ(got.value_or("(error)"), c.want) << c.host;
    }
  }

  ProxyURL longUser = login;
  longUser.password = std::string(256, 'p');
  ASSERT_FALSE(Socks5Login(longUser));
  EXPECT_EQ(Socks5Login(longUser).error().Message().find("ppp"), std::string::npos);
}

TEST(SocksTunnelTest, Socks4Messages) {
  const struct {
    const char* scheme;
    const char* host;
    std::optional<std::string> user;
    std::string want;  // empty: an error
  } cases[] = {
      {"socks4", "10.0.0.7", {}, "\x04\x01\x01\xbb\x0a\x00\x00\x07\x00"s},
      {"socks4", "10.0.0.7", "ann",
       "\x04\x01\x01\xbb\x0a\x00\x00\x07"
       "ann\x00"s},
      // A name goes after the user ID, behind the address 0.0.0.1.
      {"socks4a", "api.tandrel.com", "ann",
       "\x04\x01\x01\xbb\x00\x00\x00\x01"
       "ann\x00"
       "api.tandrel.com\x00"s},
      {"socks4a", "10.0.0.7", {}, "\x04\x01\x01\xbb\x0a\x00\x00\x07\x00"s},
      {"socks4", "api.tandrel.com", {}, ""},  // socks4 resolves locally: names are a mistake
      {"socks4a", "::1", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = Socks4Connect({c.scheme, "proxy", 1080, c.user, {}}, c.host, 443);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.scheme << " " << c.host;
    } else {
      EXPECT_EQ(got.value_or("(error)"), c.want) << c.scheme << " " << c.host;
    }
  }
}

}  // namespace
}  // namespace tandrel::proxy
