// SystemProxyProvider: the operating system's proxy configuration, asked within time limits.
//
// The system's configuration (environment, desktop settings, PAC scripts found by WPAD) is read
// through a ProxySource; in the product that is libproxy. Reading it may fetch and run a PAC
// script over the network, and libproxy offers no time limits of its own. So the provider asks the
// source on a task of its own and waits at most SystemProxyTimeouts::Total() for the answer; no
// answer in time counts as "no proxy" and the caller goes on without one. The late answer is
// dropped. While a lookup is still overdue, further lookups answer "no proxy" at once instead of
// each waiting the full time again; the first answer that arrives ends that state. Lookups run
// one at a time in call order, so a hanging source ties up one task, never more.
//
// Find may be called from any task. The lookup queue and its state are guarded by mu_, which is
// never held while the source is asked.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::proxy {

// Where the system's proxy list for a URL comes from.
class ProxySource {
 public:
  virtual ~ProxySource() = default;
  // The proxies configured for `url`, best first, as URL texts ("http://host:port",
  // "socks5://host:port", "direct://" for no proxy). May block for any time. Called on one task at
  // a time.
  virtual std::vector<std::string> ProxiesFor(const std::string& url) = 0;
};

// libproxy. Its factory is made on the first lookup, so that selecting the mode never waits.
std::shared_ptr<ProxySource> NewLibproxySource();

// The system's time limits for reading a proxy configuration: name resolution, connection,
// sending and receiving. libproxy cannot apply them one by one, so their sum bounds the whole
// lookup (50 seconds by default).
struct SystemProxyTimeouts {
  Duration resolve = std::chrono::milliseconds(5000);
  Duration connect = std::chrono::milliseconds(5000);
  Duration send = std::chrono::milliseconds(20000);
  Duration receive = std::chrono::milliseconds(20000);

  Duration Total() const { return resolve + connect + send + receive; }
};

// The system's proxies for one target URL, by kind (each the first of its kind in the source's
// answer). A source that cannot be read or does not answer in time yields none of them.
struct SystemProxies {
  std::optional<ProxyURL> https;
  std::optional<ProxyURL> socks;
  std::optional<ProxyURL> http;
};

class SystemProxyProvider : public std::enable_shared_from_this<SystemProxyProvider> {
 public:
  static std::shared_ptr<SystemProxyProvider> New(std::shared_ptr<ProxySource> source,
                                                  SystemProxyTimeouts timeouts = {});

  // Waits at most timeouts.Total() for the source's answer about `url`.
  SystemProxies Find(std::string_view url);

  SystemProxyProvider(std::shared_ptr<ProxySource> source, SystemProxyTimeouts timeouts);

 private:
  struct Lookup;
  void drain();

  const std::shared_ptr<ProxySource> source_;
  const SystemProxyTimeouts timeouts_;

  Mutex mu_;  // a leaf lock
  std::deque<std::shared_ptr<Lookup>> queue_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;  // a task is working off queue_
  bool overdue_ GUARDED_BY(mu_) = false;   // a caller gave up on the lookup being worked on
};

}  // namespace tandrel::proxy
