// ProxyStream: the byte stream of a raw connection (one that does not go through the HTTP client,
// such as the realtime websocket) towards its target, through any kind of proxy that the HTTP
// client supports, so that both reach the service by the same routes.
//
// The caller connects the TCP socket (to the proxy, or to the target when there is none) and,
// with a proxy, runs Tunnel: for an https proxy a TLS connection to the proxy first (verified by
// the caller's TLS context, with the proxy's name), then the CONNECT request of http and https
// proxies or the SOCKS handshake of socks4, socks4a, socks5 and socks5h proxies. Afterwards the
// stream carries the target's bytes, and the caller starts its own TLS on it (for an https proxy
// that is TLS inside TLS).
//
// Name resolution follows curl's meaning of the schemes: socks4 and socks5 proxies are given the
// target's address, which the caller resolves (TargetResolvedLocally); socks4a and socks5h
// proxies, like http and https ones, are given the name.
//
// Threading: an Asio stream; use it from its executor only. Cancel by closing the socket
// (lowest_layer), which makes every operation under way fail.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::proxy {

// An IPv4 or IPv6 address rather than a name.
bool IsIPAddress(const std::string& host);

// Makes the TLS handshake of `stream` send `host` as the server name (unless it is an IP
// address) and accept only a certificate that names it.
template <class Stream>
void ExpectPeerName(boost::asio::ssl::stream<Stream>& stream, const std::string& host) {
  if (!IsIPAddress(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

// True for the schemes Tunnel knows: http, https, socks4, socks4a, socks5, socks5h.
bool CanTunnel(const ProxyURL& proxy);
// True when the proxy wants the target's address rather than its name (socks4, socks5).
bool TargetResolvedLocally(const ProxyURL& proxy);

class ProxyStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  template <class ExecutionContext>
  explicit ProxyStream(ExecutionContext& io) : socket_(io) {}

  // The TCP socket.
  tcp::socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  executor_type get_executor() { return socket_.get_executor(); }

  // Through `proxy` (CanTunnel), to host:port; the socket is connected to the proxy. `tls` makes
  // the TLS connection to an https proxy. Errors name the step ("proxy tls: ...", "proxyconnect:
  // ...", "socks: ...") and never hold the proxy's password.
  boost::asio::awaitable<Result<void>> Tunnel(const ProxyURL& proxy, std::string host,
                                              uint16_t port, boost::asio::ssl::context& tls);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return initiate(buffers, std::forward<Token>(token), [](auto& layer, auto&&... args) {
      layer.async_read_some(std::forward<decltype(args)>(args)...);
    });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return initiate(buffers, std::forward<Token>(token), [](auto& layer, auto&&... args) {
      layer.async_write_some(std::forward<decltype(args)>(args)...);
    });
  }

 private:
  // Starts `op` on the layer that carries the bytes: the proxy's TLS session, or the socket.
  template <class Buffers, class Token, class Op>
  auto initiate(const Buffers& buffers, Token&& token, Op op) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, op](auto handler, const Buffers& b) {
          if (tls_) {
            op(*tls_, b, std::move(handler));
          } else {
            op(socket_, b, std::move(handler));
          }
        },
        token, buffers);
  }

  boost::asio::awaitable<Result<void>> StartTls(boost::asio::ssl::context& tls,
                                                const std::string& proxyHost);

  tcp::socket socket_;
  // The TLS connection to an https proxy, on socket_.
  std::optional<boost::asio::ssl::stream<tcp::socket&>> tls_;
};

// The end of a websocket on the stream (Beast finds these by argument-dependent lookup): the
// TCP connection's, whatever runs on it (the TLS session with an https proxy ends with it).
inline void teardown(boost::beast::role_type role, ProxyStream& stream,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ProxyStream& stream, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

}  // namespace tandrel::proxy
