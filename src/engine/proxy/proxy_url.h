// ProxyURL: the proxy server that one outgoing connection goes through.
//
// A plain value with the parts that the connection layers need, all decoded: the scheme (the
// proxy's own protocol), the host, the port (always explicit), and, when the proxy wants basic
// authentication, the user name and password. The HTTP client hands Address() to libcurl's
// CURLOPT_PROXY and the user information to CURLOPT_PROXYUSERNAME / CURLOPT_PROXYPASSWORD with
// CURLOPT_PROXYAUTH basic; the websocket dialer dials host:port and sends the same credentials on
// its CONNECT request.
//
// The password is a secret. Address() leaves the user information out; Redacted() and operator<<
// (also what test failures print) show one "*" per byte of the password. Nothing else here ever
// turns the password into text, and ParseProxyURL's error texts never quote the input.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tandrel::proxy {

struct ProxyURL {
  // "http", "https", "socks4", "socks4a", "socks5" or "socks5h"; lower case.
  std::string scheme;
  // Host name or IP address; an IPv6 address without brackets.
  std::string host;
  // The URL's port, or the scheme's usual one (80 for http, 443 for https, 1080 for socks).
  uint16_t port = 0;
  // Present when the URL carries user information.
  std::optional<std::string> username;
  // Present when the user information carries a password (possibly empty). Secret.
  std::optional<std::string> password;

  // "scheme://host:port", without user information.
  std::string Address() const;
  // "scheme://user:***@host:port" with one "*" per byte of the password: the form for logs.
  std::string Redacted() const;

  bool operator==(const ProxyURL&) const = default;
};

// Prints Redacted().
std::ostream& operator<<(std::ostream& os, const ProxyURL& url);

// Parses a proxy address such as "http://user:pass@proxy.example.com:3128". Text without a scheme
// ("proxy.example.com:3128", "10.0.0.1:8080") is taken as an http proxy, as curl and most tools
// do. "socks://" means SOCKS version 5. Fails for unknown schemes, a missing host or a port
// outside 1..65535; the error text says what is wrong without quoting the text, which may hold
// the password.
Result<ProxyURL> ParseProxyURL(std::string_view text);

}  // namespace tandrel::proxy
