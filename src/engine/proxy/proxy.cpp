#include "engine/proxy/proxy.h"

#include <algorithm>
#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "engine/proxy/proxy_manager.h"

namespace tandrel::proxy {
namespace {

// An IPv4 address is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
using IP = std::array<unsigned char, 16>;

std::optional<IP> ParseIP(std::string_view s) {
  if (auto v4 = boost::urls::parse_ipv4_address(s)) {
    IP ip{};
    ip[10] = ip[11] = 0xff;
    auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), ip.begin() + 12);
    return ip;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(s)) return v6->to_bytes();
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), ip.begin());
}

bool InBlock(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(std::string_view host, const std::optional<IP>& ip) {
  if (ip) {
    static const IP kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return *ip == kV6Loopback || (IsV4(*ip) && (*ip)[12] == 127);
  }
  return host == "localhost" || host.ends_with(".localhost");
}

std::optional<unsigned> ParseNumber(std::string_view s) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The destination of a request, as NO_PROXY compares it.
struct Target {
  std::string host;  // lower case, no trailing dot, IPv6 without brackets
  std::optional<IP> ip;
  unsigned port = 0;
};

// Whether one NO_PROXY entry (trimmed, lower case) covers the target.
bool EntryMatches(std::string_view entry, const Target& t) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<IP> net = ParseIP(entry.substr(0, slash));
    std::optional<unsigned> bits = ParseNumber(entry.substr(slash + 1));
    if (!net || !bits || !t.ip) return false;
    unsigned width = IsV4(*net) ? 32 : 128;
    return *bits <= width && IsV4(*net) == IsV4(*t.ip) &&
           InBlock(*t.ip, *net, static_cast<int>(*bits + 128 - width));
  }
  // Split off a port: "[v6]:port", "host:port"; a bare IPv6 address has several colons.
  std::string_view host = entry;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (rest.starts_with(':')) port = rest.substr(1);
  } else if (std::ranges::count(host, ':') == 1) {
    auto colon = host.find(':');
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (port && ParseNumber(*port) != t.port) return false;
  if (std::optional<IP> ip = ParseIP(host)) return ip == t.ip;
  if (t.ip) return false;
  if (host.starts_with('*')) host.remove_prefix(1);
  if (host.starts_with('.')) host.remove_prefix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  return t.host == host || (t.host.size() > host.size() && t.host.ends_with(host) &&
                            t.host[t.host.size() - host.size() - 1] == '.');
}

bool NoProxyMatches(std::string_view list, const Target& t) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = AsciiLower(TrimSpace(list.substr(0, comma)));
    if (!entry.empty() && EntryMatches(entry, t)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The value of the first of the names that is set and not empty, with that name.
std::optional<std::pair<std::string_view, std::string_view>> Getenv(const char* upper,
                                                                    const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::pair<std::string_view, std::string_view>(name, value);
  }
  return std::nullopt;
}

Result<std::optional<ProxyURL>> ProxyFromEnvironmentVariables(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // The URL may carry signatures or tokens: errors never quote it.
  if (!parsed) return Fail("invalid request URL: " + parsed.error().message());
  // A path right after the authority without "/" is what Boost.URL leaves of a bad port.
  if (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return Fail("invalid request URL: invalid port");
  }
  Target t;
  t.host = AsciiLower(parsed->host_address());
  if (t.host.ends_with('.')) t.host.pop_back();
  if (t.host.empty()) return Fail("invalid request URL: missing host");
  t.ip = ParseIP(t.host);

  std::string scheme = AsciiLower(parsed->scheme());
  std::optional<std::pair<std::string_view, std::string_view>> proxy;
  if (scheme == "https" || scheme == "wss") {
    t.port = 443;
    proxy = Getenv("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http" || scheme == "ws") {
    t.port = 80;
    proxy = Getenv("HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    std::optional<unsigned> port = ParseNumber(parsed->port());
    if (!port || *port > 65535) return Fail("invalid request URL: invalid port");
    t.port = *port;
  }

  if (IsLoopback(t.host, t.ip)) return std::nullopt;
  if (auto noProxy = Getenv("NO_PROXY", "no_proxy");
      noProxy && NoProxyMatches(noProxy->second, t)) {
    return std::nullopt;
  }
  Result<ProxyURL> proxyURL = ParseProxyURL(proxy->second);
  if (!proxyURL) return Fail(std::string(proxy->first) + ": " + proxyURL.error().Message());
  return std::optional<ProxyURL>(std::move(*proxyURL));
}

}  // namespace

void Apply(ProxyManager& manager, const ProxySettings& settings) {
  switch (settings.mode) {
    case ProxySettings::Mode::kNone:
      manager.SetNoProxyServer();
      Log("No proxy server");
      return;
    case ProxySettings::Mode::kAuto:
      manager.AutoDetectProxy(SystemProxyProvider::New(NewLibproxySource()));
      Log("Auto-detecting proxy server");
      return;
    case ProxySettings::Mode::kServer:
      break;
  }
  Result<ProxyURL> url = ParseProxyURL(settings.server);
  if (!url) {
    Log(url.error().Message());
    return;
  }
  if (settings.username) {
    url->username = settings.username;
    url->password = settings.password.value_or("");
  }
  std::string line = "Using proxy server: " + url->Redacted();
  manager.SetStaticProxyURL(std::move(*url));
  Log(line);
}

void Init(ProxyManager& manager, std::string_view proxyInput) {
  ProxySettings settings;
  if (proxyInput == "auto") {
    settings.mode = ProxySettings::Mode::kAuto;
  } else if (!TrimSpace(proxyInput).empty()) {
    settings.mode = ProxySettings::Mode::kServer;
    settings.server = std::string(proxyInput);
  }
  Apply(manager, settings);
}

Result<std::optional<ProxyURL>> FindProxyForURL(const ProxyManager& manager,
                                                std::string_view url) {
  if (std::optional<ProxyURL> proxy = manager.FindProxyFunc()(url)) return proxy;
  return ProxyFromEnvironmentVariables(url);
}

Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view url) {
  return ProxyFromEnvironmentVariables(url);
}

ProxyFunc SelectionOf(std::shared_ptr<const ProxyManager> manager) {
  return [manager = std::move(manager)](std::string_view url) {
    return FindProxyForURL(*manager, url);
  };
}

}  // namespace tandrel::proxy
