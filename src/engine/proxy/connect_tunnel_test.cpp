#include "engine/proxy/connect_tunnel.h"

#include <gtest/gtest.h>

namespace tandrel::proxy {
namespace {

TEST(ConnectTunnelTest, Request) {
  const struct {
    ProxyURL proxy;
    const char* host;
    uint16_t port;
    const char* want;
  } cases[] = {
      {{"http", "proxy", 3128, {}, {}},
       "api.tandrel.com",
       443,
       "CONNECT api.tandrel.com:443 HTTP/1.1\r\nHost: api.tandrel.com:443\r\n\r\n"},
      {{"http", "proxy", 3128, "user", "p@ss:word"},
       "127.0.0.1",
       8443,
       "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n"
       "Proxy-Authorization: Basic dXNlcjpwQHNzOndvcmQ=\r\n\r\n"},
      {{"http", "proxy", 3128, "user", {}},
       "::1",
       443,
       "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectRequest(c.proxy, c.host, c.port), c.want) << c.host;
  }
}

}  // namespace
}  // namespace tandrel::proxy
