// Proxy selection for every outgoing connection (API requests, part transfers, the websocket).
//
// The host picks the mode with Init or Apply; each new connection asks FindProxyForURL for its URL,
// so a change of mode applies to connections opened from then on. Both may be called from any
// task; the mode lives in a ProxyManager (the engine's is in its Env), which guards it with its
// own lock.
//
// When the mode names no proxy for a URL, the process environment decides, in every mode:
//   - https (and wss) URLs use HTTPS_PROXY, http (and ws) URLs use HTTP_PROXY; other schemes get
//     none. Each variable counts in upper case first; the lower-case name applies when the
//     upper-case one is unset or empty (as Go and Python do; the helper runs no CGI, so an
//     upper-case HTTP_PROXY is trusted). A value without a scheme is an http proxy.
//   - NO_PROXY (same rule for case) lists, separated by commas: "*" for every host; names, which
//     match themselves and every subdomain, written with or without a leading "." or "*."; IP
//     addresses and CIDR blocks (10.0.0.0/8); any of these with ":port" to match that port only.
//   - localhost, names under .localhost, 127.0.0.0/8 and ::1 always go direct.
// The environment is read at every call: a few getenv calls per new connection cost nothing
// next to its handshake, and a changed environment is honoured at once.
//
// The proxy password never reaches a log or an error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/proxy/proxy_manager.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::proxy {

// The host's proxy choice as a value: no proxy server, automatic detection, or one fixed server
// whose credentials travel beside its address rather than inside a URL text.
struct ProxySettings {
  enum class Mode { kNone, kAuto, kServer };
  Mode mode = Mode::kNone;
  // kServer: the proxy's address ("http://proxy:3128", "proxy:3128").
  std::string server;
  // When present, the user name and password for the server, replacing any in its address; the
  // password is a secret.
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Selects the mode and writes one line to the process log: "No proxy server", "Auto-detecting
// proxy server" (a fresh libproxy provider), or "Using proxy server: <url>" (one "*" per byte of
// the password). A server address that is not a proxy URL logs the reason and keeps the mode.
void Apply(ProxyManager& manager, const ProxySettings& settings);

// Selects the mode from one text, as Apply does:
//   - empty or only white space: no proxy server ("No proxy server");
//   - exactly "auto": the system's configuration, asked through a fresh libproxy provider
//     ("Auto-detecting proxy server");
//   - otherwise the text is the fixed proxy server ("Using proxy server: <url>", with one "*" per
//     byte of the password). Text that is not a proxy URL logs the reason and keeps the mode.
void Init(ProxyManager& manager, std::string_view proxyInput);

// The proxy for a request to `url`, or none for a direct connection. Errors: `url` is not a URL
// with a host, or the proxy variable that applies is malformed (the text names the variable,
// never its value).
Result<std::optional<ProxyURL>> FindProxyForURL(const ProxyManager& manager,
                                                std::string_view url);
// The choice of the environment alone: what FindProxyForURL gives in the no-proxy mode.
Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view url);

// A connection's proxy selection: FindProxyForURL with `manager`.
using ProxyFunc = std::function<Result<std::optional<ProxyURL>>(std::string_view url)>;
ProxyFunc SelectionOf(std::shared_ptr<const ProxyManager> manager);

}  // namespace tandrel::proxy
