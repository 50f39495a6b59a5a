#include "engine/proxy/socks_tunnel.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// GCC 12 takes the frames of Boost.Asio's coroutines, which Asio allocates and frees itself, for
// a mismatched new and delete (-Wmismatched-new-delete): a known false positive, silenced here so
// that a warning on screen always means something.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tandrel::proxy {

namespace asio = boost::asio;

namespace {

constexpr char kSocks5 = 5;
constexpr char kNoAuth = 0, kLogin = 2, kNoMethod = static_cast<char>(0xff);
constexpr char kConnect = 1;
constexpr char kIPv4 = 1, kName = 3, kIPv6 = 4;

std::string PortBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

template <size_t N>
std::string Bytes(const std::array<unsigned char, N>& a) {
  return std::string(a.begin(), a.end());
}

// The reply codes of SOCKS5 (RFC 1928, section 6).
std::string Socks5Refusal(unsigned char code) {
  static constexpr const char* kReasons[] = {
      "succeeded",           "general failure",       "not allowed by the ruleset",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported",
  };
  if (code < std::size(kReasons)) return kReasons[code];
  return "code " + std::to_string(code);
}

// The reply codes of SOCKS4.
std::string Socks4Refusal(unsigned char code) {
  switch (code) {
    case 91:
      return "rejected or failed";
    case 92:
      return "no identd on the client";
    case 93:
      return "identd disagrees on the user";
    default:
      return "code " + std::to_string(code);
  }
}

asio::awaitable<Result<void>> Write(ProxyStream& stream, const std::string& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("socks: " + ec.message());
  co_return Result<void>();
}

// Reads exactly `n` bytes.
asio::awaitable<Result<std::string>> Read(ProxyStream& stream, size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(out),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return Fail("socks: the proxy closed the connection");
  if (ec) co_return Fail("socks: " + ec.message());
  co_return out;
}

asio::awaitable<Result<void>> Socks5(ProxyStream& stream, const ProxyURL& proxy,
                                     const std::string& host, uint16_t port) {
  // Checked before anything goes out.
  auto request = Socks5Connect(host, port);
  if (!request) co_return Fail(request.error());
  auto login = Socks5Login(proxy);
  if (!login) co_return Fail(login.error());

  if (auto w = co_await Write(stream, Socks5Greeting(proxy)); !w) co_return w;
  auto chosen = co_await Read(stream, 2);
  if (!chosen) co_return Fail(chosen.error());
  if ((*chosen)[0] != kSocks5) co_return Fail("socks: the proxy does not speak SOCKS5");
  char method = (*chosen)[1];
  if (method == kLogin && proxy.username) {
    if (auto w = co_await Write(stream, *login); !w) co_return w;
    auto status = co_await Read(stream, 2);
    if (!status) co_return Fail(status.error());
    if ((*status)[1] != 0) co_return Fail("socks: the proxy refused the user name or password");
  } else if (method == kNoMethod) {
    co_return Fail(proxy.username ? "socks: the proxy accepts none of our authentication methods"
                                  : "socks: the proxy wants a user name and password");
  } else if (method != kNoAuth) {
    co_return Fail("socks: the proxy chose an authentication method we did not offer");
  }

  if (auto w = co_await Write(stream, *request); !w) co_return w;
  // VER REP RSV ATYP, then the bound address (which we do not need) and port.
  auto head = co_await Read(stream, 4);
  if (!head) co_return Fail(head.error());
  auto reply = static_cast<unsigned char>((*head)[1]);
  if ((*head)[0] != kSocks5) co_return Fail("socks: malformed answer from the proxy");
  if (reply != 0) co_return Fail("socks: proxy refused the connection: " + Socks5Refusal(reply));
  size_t rest = 0;
  switch ((*head)[3]) {
    case kIPv4:
      rest = 4 + 2;
      break;
    case kIPv6:
      rest = 16 + 2;
      break;
    case kName: {
      auto length = co_await Read(stream, 1);
      if (!length) co_return Fail(length.error());
      rest = static_cast<unsigned char>((*length)[0]) + 2;
      break;
    }
    default:
      co_return Fail("socks: malformed answer from the proxy");
  }
  auto bound = co_await Read(stream, rest);
  if (!bound) co_return Fail(bound.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> Socks4(ProxyStream& stream, const ProxyURL& proxy,
                                     const std::string& host, uint16_t port) {
  auto request = Socks4Connect(proxy, host, port);
  if (!request) co_return Fail(request.error());
  if (auto w = co_await Write(stream, *request); !w) co_return w;
  // VN CD DSTPORT DSTIP.
  auto reply = co_await Read(stream, 8);
  if (!reply) co_return Fail(reply.error());
  auto code = static_cast<unsigned char>((*reply)[1]);
  if ((*reply)[0] != 0) co_return Fail("socks: malformed answer from the proxy");
  if (code != 90) co_return Fail("socks: proxy refused the connection: " + Socks4Refusal(code));
  co_return Result<void>();
}

}  // namespace

std::string Socks5Greeting(const ProxyURL& proxy) {
  if (proxy.username) return {kSocks5, 2, kNoAuth, kLogin};
  return {kSocks5, 1, kNoAuth};
}

Result<std::string> Socks5Login(const ProxyURL& proxy) {
  std::string user = proxy.username.value_or("");
  std::string password = proxy.password.value_or("");
  if (user.size() > 255 || password.size() > 255) {
    return Fail("socks: the proxy's user name or password is longer than 255 bytes");
  }
  return std::string{1, static_cast<char>(user.size())} + user +
         static_cast<char>(password.size()) + password;
}

Result<std::string> Socks5Connect(std::string_view host, uint16_t port) {
  std::string out{kSocks5, kConnect, 0};
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    if (host.empty() || host.size() > 255) return Fail("socks: the host name is too long");
    out += kName;
    out += static_cast<char>(host.size());
    out += host;
  } else if (address.is_v4()) {
    out += kIPv4;
    out += Bytes(address.to_v4().to_bytes());
  } else {
    out += kIPv6;
    out += Bytes(address.to_v6().to_bytes());
  }
  return out + PortBytes(port);
}

Result<std::string> Socks4Connect(const ProxyURL& proxy, std::string_view host, uint16_t port) {
  std::string out{4, kConnect};
  out += PortBytes(port);
  std::string user = proxy.username.value_or("");
  if (user.find('\0') != std::string::npos) return Fail("socks: the user name holds a NUL byte");
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v4()) return out + Bytes(address.to_v4().to_bytes()) + user + '\0';
  if (!ec) return Fail("socks: a " + proxy.scheme + " proxy cannot reach an IPv6 address");
  if (proxy.scheme != "socks4a") return Fail("socks: a socks4 proxy needs an IPv4 address");
  // SOCKS4a: the address 0.0.0.1 says that the name follows the user ID.
  return out + std::string{0, 0, 0, 1} + user + '\0' + std::string(host) + '\0';
}

asio::awaitable<Result<void>> SocksTunnel(ProxyStream& stream, const ProxyURL& proxy,
                                          std::string host, uint16_t port) {
  if (proxy.scheme.starts_with("socks4")) co_return co_await Socks4(stream, proxy, host, port);
  co_return co_await Socks5(stream, proxy, host, port);
}

}  // namespace tandrel::proxy
