// The SOCKS handshake through a socks4, socks4a, socks5 or socks5h proxy, for raw connections
// (see ProxyStream): once SocksTunnel has succeeded, the stream speaks directly with host:port.
//
// SOCKS5 offers "no authentication" and, when the proxy URL carries a user name, also
// user name and password; the proxy chooses. SOCKS4 sends the user name as its user ID and no
// password. The target goes as an IPv4 or IPv6 address when `host` is one, otherwise as a name
// (which socks5h and socks4a proxies resolve themselves). Error texts never hold the password.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/proxy/proxy_stream.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::proxy {

// The messages of the handshake, byte for byte.
std::string Socks5Greeting(const ProxyURL& proxy);
// Errors: a user name or password longer than 255 bytes.
Result<std::string> Socks5Login(const ProxyURL& proxy);
// Errors: a name longer than 255 bytes.
Result<std::string> Socks5Connect(std::string_view host, uint16_t port);
// Errors: an IPv6 address, or a name for a socks4 proxy (only socks4a takes names).
Result<std::string> Socks4Connect(const ProxyURL& proxy, std::string_view host, uint16_t port);

// Runs the handshake on `stream`, already connected to the proxy. Errors: the proxy refused
// ("socks: proxy refused the connection: host unreachable"), wants an authentication that we do
// not offer, answered something malformed, or the connection failed.
boost::asio::awaitable<Result<void>> SocksTunnel(ProxyStream& stream, const ProxyURL& proxy,
                                                 std::string host, uint16_t port);

}  // namespace tandrel::proxy
