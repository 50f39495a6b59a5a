// The HTTP CONNECT tunnel through an http proxy, for connections that do not go through the HTTP
// client (the realtime websocket): once ConnectTunnel has succeeded, the socket speaks directly
// with host:port and the caller starts TLS on it.
//
// When the proxy URL carries a user name, the request carries "Proxy-Authorization: Basic" with
// the user name and password. The password never appears in an error text; the proxy's answer
// is quoted by its status line only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::proxy {

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n[Proxy-Authorization: Basic ...\r\n]\r\n";
// an IPv6 host in brackets.
std::string ConnectRequest(const ProxyURL& proxy, std::string_view host, uint16_t port);

// Sends the CONNECT request on `socket`, already connected to the proxy, and reads the answer's
// head. Errors: the write or read failed, the head is longer than 16 KiB or malformed, or the
// status is not 2xx ("proxy refused the tunnel: 407 Proxy Authentication Required"). Cancel by
// closing the socket.
boost::asio::awaitable<Result<void>> ConnectTunnel(boost::asio::ip::tcp::socket& socket,
                                                   const ProxyURL& proxy, std::string host,
                                                   uint16_t port);

}  // namespace tandrel::proxy
