// The HTTP CONNECT tunnel through an http or https proxy, for raw connections (see ProxyStream):
// once ConnectTunnel has succeeded, the stream speaks directly with host:port and the caller
// starts TLS on it.
//
// When the proxy URL carries a user name, the request carries "Proxy-Authorization: Basic" with
// the user name and password. The password never appears in an error text; the proxy's answer
// is quoted by its status line only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/proxy/proxy_stream.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::proxy {

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n[Proxy-Authorization: Basic ...\r\n]\r\n";
// an IPv6 host in brackets.
std::string ConnectRequest(const ProxyURL& proxy, std::string_view host, uint16_t port);

// Sends the CONNECT request on `stream`, connected to the proxy (over TLS for an https proxy),
// and reads the answer's head. Errors: the write or read failed, the head is longer than 16 KiB
// or malformed, or the status is not 2xx ("proxy refused the tunnel: 407 Proxy Authentication
// Required").
boost::asio::awaitable<Result<void>> ConnectTunnel(ProxyStream& stream, const ProxyURL& proxy,
                                                   std::string host, uint16_t port);

}  // namespace tandrel::proxy
