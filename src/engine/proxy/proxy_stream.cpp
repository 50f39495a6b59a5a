#include "engine/proxy/proxy_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/proxy/connect_tunnel.h"
#include "engine/proxy/socks_tunnel.h"

namespace tandrel::proxy {

namespace asio = boost::asio;

bool IsIPAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool CanTunnel(const ProxyURL& proxy) {
  return proxy.scheme == "http" || proxy.scheme == "https" || proxy.scheme.starts_with("socks");
}

bool TargetResolvedLocally(const ProxyURL& proxy) {
  return proxy.scheme == "socks4" || proxy.scheme == "socks5";
}

asio::awaitable<Result<void>> ProxyStream::StartTls(asio::ssl::context& tls,
                                                    const std::string& proxyHost) {
  tls_.emplace(socket_, tls);
  ExpectPeerName(*tls_, proxyHost);
  boost::system::error_code ec;
  co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("proxy tls: " + ec.message());
  co_return Result<void>();
}

asio::awaitable<Result<void>> ProxyStream::Tunnel(const ProxyURL& proxy, std::string host,
                                                  uint16_t port, asio::ssl::context& tls) {
  if (proxy.scheme == "http" || proxy.scheme == "https") {
    if (proxy.scheme == "https") {
      if (auto started = co_await StartTls(tls, proxy.host); !started) co_return started;
    }
    co_return co_await ConnectTunnel(*this, proxy, std::move(host), port);
  }
  if (proxy.scheme.starts_with("socks")) {
    co_return co_await SocksTunnel(*this, proxy, std::move(host), port);
  }
  co_return Fail("proxy scheme " + proxy.scheme + " is not supported");
}

}  // namespace tandrel::proxy
