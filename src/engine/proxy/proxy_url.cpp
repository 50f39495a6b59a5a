#include "engine/proxy/proxy_url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>

#include "common/strings.h"

namespace tandrel::proxy {
namespace {

// The port a scheme's proxy listens on when the URL names none; 0 for unknown schemes. The port
// is always made explicit because libcurl would otherwise assume 1080 for any proxy.
uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") {
    return 1080;
  }
  return 0;
}

std::string NormalScheme(std::string_view scheme) {
  std::string s = AsciiLower(scheme);
  return s == "socks" ? "socks5" : s;
}

Result<ProxyURL> FromURL(boost::urls::url_view u) {
  ProxyURL out;
  out.scheme = NormalScheme(u.scheme());
  uint16_t defaultPort = DefaultPort(out.scheme);
  // The scheme comes before the first colon, where a password can never be, so quoting it is safe.
  if (defaultPort == 0) return Fail("invalid proxy URL: unsupported scheme \"" + out.scheme + "\"");
  out.host = u.host_address();
  if (out.host.empty()) return Fail("invalid proxy URL: missing host");
  out.port = defaultPort;
  // Boost.URL ends the port at the first non-digit and lets the rest pass as a path that does
  // not begin with "/" ("http://h:12ab" gives port 12 and path "ab").
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return Fail("invalid proxy URL: invalid port");
  }
  if (u.has_port() && !u.port().empty()) {
    std::string_view p = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
      return Fail("invalid proxy URL: invalid port");
    }
    out.port = static_cast<uint16_t>(value);
  }
  if (u.has_userinfo()) {
    out.username = u.user();
    if (u.has_password()) out.password = u.password();
  }
  return out;
}

std::string Build(const ProxyURL& p, bool withUserInfo) {
  boost::urls::url u;
  u.set_scheme(p.scheme);
  if (withUserInfo && p.username) {
    u.set_user(*p.username);
    if (p.password) u.set_encoded_password(std::string(p.password->size(), '*'));
  }
  u.set_host_address(p.host);
  u.set_port_number(p.port);
  return std::string(u.buffer());
}

}  // namespace

std::string ProxyURL::Address() const { return Build(*this, false); }

std::string ProxyURL::Redacted() const { return Build(*this, true); }

std::ostream& operator<<(std::ostream& os, const ProxyURL& url) { return os << url.Redacted(); }

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (parsed && parsed->has_authority()) return FromURL(*parsed);
  // "proxy.example.com:3128" parses as scheme "proxy.example.com" with a path, and "10.0.0.1:80"
  // not at all: without "://" the text is a bare address of an http proxy.
  bool knownScheme = parsed && DefaultPort(NormalScheme(parsed->scheme())) != 0;
  if (!knownScheme && text.find("://") == std::string_view::npos) {
    std::string full = "http://" + std::string(text);  // the parsed view points into it
    auto withScheme = boost::urls::parse_uri(full);
    if (withScheme) return FromURL(*withScheme);
    return Fail("invalid proxy URL: " + withScheme.error().message());
  }
  if (!parsed) return Fail("invalid proxy URL: " + parsed.error().message());
  return Fail("invalid proxy URL: missing host");
}

}  // namespace tandrel::proxy
