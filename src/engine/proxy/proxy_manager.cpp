#include "engine/proxy/proxy_manager.h"

namespace tandrel::proxy {
namespace {

std::optional<ProxyURL> NoProxy(std::string_view) { return std::nullopt; }

}  // namespace

ProxyManager::ProxyManager() : findProxy_(NoProxy) {}

FindProxy ProxyManager::FindProxyFunc() const {
  MutexLock lock(mutex_);
  return findProxy_;
}

std::optional<ProxyURL> ProxyManager::ProxyServerURL() const {
  MutexLock lock(mutex_);
  return proxyServerURL_;
}

void ProxyManager::SetNoProxyServer() {
  MutexLock lock(mutex_);
  proxyServerURL_.reset();
  findProxy_ = NoProxy;
}

void ProxyManager::SetStaticProxyURL(ProxyURL url) {
  MutexLock lock(mutex_);
  proxyServerURL_ = url;
  // The server is only replaced together with the selection, so the selection can carry a copy.
  findProxy_ = [url = std::move(url)](std::string_view) { return std::optional<ProxyURL>(url); };
}

void ProxyManager::AutoDetectProxy(std::shared_ptr<SystemProxyProvider> provider) {
  FindProxy find = [provider = std::move(provider)](std::string_view url) {
    SystemProxies found = provider->Find(url);
    if (found.https) return found.https;
    if (found.socks) return found.socks;
    return found.http;
  };
  MutexLock lock(mutex_);
  findProxy_ = std::move(find);
}

}  // namespace tandrel::proxy
