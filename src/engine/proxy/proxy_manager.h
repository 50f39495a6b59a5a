// ProxyManager: the proxy mode in force and the selection it makes.
//
// Three modes: no proxy server (also the state at program start), one fixed proxy server, and
// automatic detection from the system's proxy configuration. The engine has one, in its Env; the
// mode lasts until it is set again; connections opened afterwards follow the new mode, open ones
// keep theirs. Every operation may be called from any task. mutex_ (a leaf lock) guards the mode
// (the selection function and the fixed server) and is only held to swap or copy it: the selection
// runs outside the lock, so a slow system configuration never holds up a change of mode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/mutex.h"
#include "engine/proxy/proxy_url.h"
#include "engine/proxy/system_proxy_provider.h"

namespace tandrel::proxy {

// The selection in force: the proxy for a target URL, or none.
using FindProxy = std::function<std::optional<ProxyURL>(std::string_view url)>;

class ProxyManager {
 public:
  ProxyManager();

  // The current selection.
  FindProxy FindProxyFunc() const;
  // The fixed server, or none outside the fixed-server mode.
  std::optional<ProxyURL> ProxyServerURL() const;

  void SetNoProxyServer();
  void SetStaticProxyURL(ProxyURL url);
  // Asks `provider` for each target URL: its HTTPS proxy, else its SOCKS proxy, else its HTTP
  // proxy, whatever the target's scheme. Keeps ProxyServerURL.
  void AutoDetectProxy(std::shared_ptr<SystemProxyProvider> provider);

 private:
  mutable Mutex mutex_;
  std::optional<ProxyURL> proxyServerURL_ GUARDED_BY(mutex_);
  FindProxy findProxy_ GUARDED_BY(mutex_);
};

}  // namespace tandrel::proxy
