#include "engine/proxy/connect_tunnel.h"

#include <openssl/evp.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/format.h"

namespace tandrel::proxy {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxAnswerHead = 16 * 1024;

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string authority(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace

std::string ConnectRequest(const ProxyURL& proxy, std::string_view host, uint16_t port) {
  std::string target = authority(host, port);
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.username) {
    out += "Proxy-Authorization: Basic " +
           base64(*proxy.username + ":" + proxy.password.value_or("")) + "\r\n";
  }
  return out + "\r\n";
}

asio::awaitable<Result<void>> ConnectTunnel(ProxyStream& stream, const ProxyURL& proxy,
                                            std::string host, uint16_t port) {
  boost::system::error_code ec;
  std::string request = ConnectRequest(proxy, host, port);
  co_await asio::async_write(stream, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("proxyconnect: " + ec.message());
  // The proxy sends nothing after the head of a successful answer until the tunnel carries
  // data, which only starts with our TLS hello: reading up to the blank line takes no more.
  asio::streambuf answer(kMaxAnswerHead);
  co_await asio::async_read_until(stream, answer, "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::not_found) co_return Fail("proxyconnect: answer head too long");
    co_return Fail("proxyconnect: " + ec.message());
  }
  std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  if (head.size() != answer.size() || head.find("\r\n\r\n") + 4 != head.size()) {
    co_return Fail("proxyconnect: data after the answer head");
  }
  std::string statusLine = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = statusLine.find(' ');
  if (statusLine.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos ||
      statusLine.size() < sp + 4) {
    co_return Fail("proxyconnect: malformed answer from the proxy");
  }
  std::string status = ToValidUtf8(statusLine.substr(sp + 1, 100));
  if (status[0] != '2') co_return Fail("proxyconnect: proxy refused the tunnel: " + status);
  co_return Result<void>();
}

}  // namespace tandrel::proxy
