/*
 * Dials a secure websocket, directly or through a proxy tunnel, and then carries its text
 * messages, all on one private Asio I/O context per connection. Dial parses the URL, sets up TLS,
 * arms a deadline timer and a context callback, and runs the context on the calling thread until
 * the dial coroutine completes. Read then spawns the read loop and runs the same context again,
 * kept alive by a work guard. Write and CloseNow only post work into the context, under the mutex
 * that guards `closed`, so nothing is queued once the connection is closed. CloseNow drops the
 * work guard, which lets Read's run return.
 */
#include "engine/socket/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>

#include "common/format.h"
#include "common/log.h"
#include "common/mutex.h"
#include "engine/proxy/proxy_stream.h"

namespace tandrel::socket {

// GCC 12 takes the frames of Boost.Asio's coroutines, which Asio allocates and frees itself, for
// a mismatched new and delete (-Wmismatched-new-delete): a known false positive, silenced here so
// that a warning on screen always means something.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The most bytes one async_read_some asks for; a longer message arrives over several turns of
// ReadLoop's inner loop.
constexpr size_t kReadChunk = 64 * 1024;

// What ParseEndpoint derives from the URL: the dial target, plus the Host header and request
// target for the websocket handshake.
struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string hostHeader;
  std::string target;  // path and query
};

// The parts of a wss URL. The error never quotes the URL: it carries the access token.
Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "wss" || u->host().empty()) {
    return std::unexpected(Error("websocket: the socket URL is not a wss URL with a host"));
  }
  Endpoint e;
  bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  e.host = v6 ? u->host_ipv6_address().to_string() : std::string(u->host());
  // An explicit port that reads as 0 replaces the default 443 and is rejected by the next check.
  if (u->has_port()) e.port = u->port_number();
  if (e.port == 0) return std::unexpected(Error("websocket: the socket URL has no valid port"));
  e.hostHeader = (v6 ? "[" + e.host + "]" : e.host);
  if (e.port != 443) e.hostHeader += ":" + std::to_string(e.port);
  e.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

}  // namespace

// Fields above the mutex are touched only on the thread running `io`; `closed` and `work` are
// shared with CloseNow and Write.
struct Connection::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::resolver resolver{io};
  // The websocket over TLS over the proxy stream; its lowest layer is the socket that dial
  // connects and CloseSocket closes.
  websocket::stream<asio::ssl::stream<proxy::ProxyStream>> ws{io, tls};
  asio::steady_timer deadline{io};
  // Set only by the deadline handler, so that Dial can report a time-out instead of the aborted
  // step's own error.
  bool timedOut = false;  // I/O context only

  ContextPtr ctx;
  // Deregistered in the destructor; it stays 0 until Dial registers the callback.
  uint64_t watch = 0;  // the context callback that closes the connection

  Mutex mutex;  // a leaf lock
  bool closed GUARDED_BY(mutex) = false;
  // Present while Read runs `io`, so run does not return while the read loop is idle; CloseNow
  // resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work GUARDED_BY(mutex);

  // Ends every operation under way; I/O context only.
  void CloseSocket() {
    boost::system::error_code ec;
    // Cancelling and closing every layer makes each pending operation complete with an error, so
    // the coroutine awaiting it resumes and fails.
    resolver.cancel();
    deadline.cancel();
    beast::get_lowest_layer(ws).close(ec);
  }

  bool IsClosed() {
    // Locked because CloseNow sets `closed` from other threads while the dial coroutine runs.
    MutexLock lock(mutex);
    return closed;
  }

  asio::awaitable<Result<tcp::resolver::results_type>> lookup(const std::string& host,
                                                              uint16_t port) {
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail("dial tcp: lookup " + host + ": " + ec.message());
    co_return found;
  }

  // The target's address for a proxy that wants one rather than a name: an IPv4 one when there
  // is one (socks4 knows no other, and a proxy cannot fall back to the next address as a
  // direct dial does), else the first.
  asio::awaitable<Result<std::string>> TargetAddress(const Endpoint& e,
                                                     const proxy::ProxyURL& proxy) {
    // The target is looked up here and not by the proxy, because TargetResolvedLocally says this
    // proxy expects an address.
    auto found = co_await lookup(e.host, e.port);
    if (!found) co_return Fail(found.error());
    for (const auto& entry : *found) {
      if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address().to_string();
    }
    // Reached only when no IPv4 address exists; socks4 then fails, other schemes take the first
    // address.
    if (proxy.scheme == "socks4" || found->empty()) {
      co_return Fail("dial tcp: lookup " + e.host + ": no address that the proxy can reach");
    }
    co_return found->begin()->endpoint().address().to_string();
  }

  // Each step starts only while the connection is open: a close that came before a step began
  // (the context ended at once) has nothing to cancel.
  asio::awaitable<Result<void>> dial(Endpoint e, std::optional<proxy::ProxyURL> proxy) {
    const Error closedError("websocket: the connection is closed");
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(ws);
    // Stays the host name unless the proxy wants a locally resolved address.
    std::string target = e.host;  // as the proxy is told
    if (proxy && proxy::TargetResolvedLocally(*proxy)) {
      auto address = co_await TargetAddress(e, *proxy);
      if (!address) co_return Fail(address.error());
      target = *address;
      if (IsClosed()) co_return Fail(closedError);
    }
    // With a proxy, the TCP connection goes to the proxy, and the server is named only in the
    // Tunnel request.
    std::string host = proxy ? proxy->host : e.host;
    uint16_t port = proxy ? proxy->port : e.port;
    auto found = co_await lookup(host, port);
    if (!found) co_return Fail(found.error());
    if (IsClosed()) co_return Fail(closedError);
    // Tries each resolved address in turn until one connects.
    co_await asio::async_connect(socket, *found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail("dial tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
    if (IsClosed()) co_return Fail(closedError);
    if (proxy) {
      // Asks the proxy for a tunnel to the server; a failure is returned as it is.
      auto tunnel = co_await ws.next_layer().next_layer().Tunnel(*proxy, target, e.port, tls);
      if (!tunnel) co_return tunnel;
    }
    if (IsClosed()) co_return Fail(closedError);
    // The TLS peer name is the server's host, not the proxy's, since TLS runs end to end through
    // the tunnel.
    proxy::ExpectPeerName(ws.next_layer(), e.host);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail("tls: " + ec.message());
    if (IsClosed()) co_return Fail(closedError);
    websocket::response_type answer;
    co_await ws.async_handshake(answer, e.hostHeader, e.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    // The server answered without upgrading; the error gives its status and up to 100 bytes of its
    // reason, made valid UTF-8.
    if (ec == websocket::error::upgrade_declined) {
      co_return Fail("websocket: bad handshake: " + std::to_string(answer.result_int()) + " " +
                     ToValidUtf8(std::string(answer.reason()).substr(0, 100)));
    }
    if (ec) co_return Fail("websocket: " + ec.message());
    co_return Result<void>();
  }

  asio::awaitable<void> ReadLoop(size_t maxMessage, std::function<void(std::string)> onText,
                                 std::function<void(ReadEnd)> onEnd) {
    // Reused for every message and cleared at the start of each.
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      bool tooBig = false;
      // Each turn reads at most one chunk; the loop ends when the current message is complete.
      do {
        boost::system::error_code ec;
        co_await ws.async_read_some(buffer, kReadChunk,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          ReadEnd end;
          // A close message from the server counts even when answering it failed (the
          // server may cut the connection right after its close message).
          if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
            end.closeCode = ws.reason().code;
            std::string reason = ToValidUtf8(std::string(ws.reason().reason.c_str()));
            end.err = Error("websocket: close " + std::to_string(end.closeCode) +
                            (reason.empty() ? "" : ": " + reason));
          } else {
            end.err = Error("websocket: " + ec.message());
          }
          onEnd(std::move(end));
          co_return;
        }
        // Once a message exceeds maxMessage, each further chunk is discarded, so memory stays near
        // maxMessage plus one chunk. With maxMessage 100 KiB, a 300 KiB message reaches 128 KiB on
        // the second chunk, is flagged, and is dropped whole.
        if (tooBig || buffer.size() > maxMessage) {
          tooBig = true;
          buffer.clear();
        }
      } while (!ws.is_message_done());
      if (tooBig) {
        Log(Sprintf("Dropped a socket message longer than %zu bytes", maxMessage));
      } else if (!ws.got_text()) {
        Log("Dropped a binary socket message");
      } else {
        // Only a complete text message within the limit reaches onText.
        onText(beast::buffers_to_string(buffer.data()));
      }
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // Deregisters the close callback; a callback already running finds the weak pointer expired.
  if (impl_->ctx && impl_->watch) impl_->ctx->StopAfterFunc(impl_->watch);
}

Result<std::shared_ptr<Connection>> Connection::Dial(const ContextPtr& ctx, std::string_view url,
                                                     const DialOptions& options) {
  auto endpoint = ParseEndpoint(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (options.proxy && !proxy::CanTunnel(*options.proxy)) {
    return std::unexpected(
        Error("websocket: proxy scheme " + Quote(options.proxy->scheme) + " is not supported"));
  }
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<Connection> conn(new Connection(std::make_unique<Impl>()));
  Impl& m = *conn->impl_;
  m.tls.set_verify_mode(asio::ssl::verify_peer);
  // Peer verification is on, and TLS older than 1.2 is refused.
  SSL_CTX_set_min_proto_version(m.tls.native_handle(), TLS1_2_VERSION);
  if (options.certificates) {
    // The store gains a reference; the caller keeps its own.
    SSL_CTX_set1_cert_store(m.tls.native_handle(), options.certificates);
  } else {
    m.tls.set_default_verify_paths();
  }
  m.ws.read_message_max(0);  // Read bounds messages itself and drops longer ones

  m.ctx = ctx;
  std::weak_ptr<Connection> weak = conn;
  // The callback holds only a weak pointer, so the context does not keep the connection alive.
  m.watch = ctx->AfterFunc([weak] {
    if (auto c = weak.lock()) c->CloseNow();
  });

  // One deadline covers the whole dial: lookup, proxy, TLS and websocket handshake.
  m.deadline.expires_after(options.handshakeTimeout);
  m.deadline.async_wait([&m](boost::system::error_code ec) {
    // An error here means the dial finished first and cancelled the timer.
    if (ec) return;
    m.timedOut = true;
    m.CloseSocket();
  });
  // Kept only if the completion handler never runs.
  Result<void> result = Fail("websocket: dial did not finish");
  asio::co_spawn(m.io, m.dial(*endpoint, options.proxy),
                 [&](std::exception_ptr thrown, Result<void> dialed) {
                   result = thrown ? Fail("websocket: dial failed") : std::move(dialed);
                   // Cancelling the deadline leaves `io` without work, so run returns.
                   m.deadline.cancel();
                 });
  m.io.run();
  // A time-out or an ended context closed the socket, so the step's own error would only say it
  // was aborted; those causes are reported first.
  if (!result) {
    if (m.timedOut) return std::unexpected(Error("websocket: handshake timed out"));
    if (auto ended = ctx->Err()) return std::unexpected(*ended);
    return std::unexpected(result.error());
  }
  // The context may have ended just after the handshake, in which case the watch has already
  // closed the connection.
  if (ctx->Done()) return std::unexpected(*ctx->Err());
  return conn;
}

void Connection::Read(size_t maxMessage, const std::function<void(std::string)>& onText,
                      const std::function<void(ReadEnd)>& onEnd) {
  Impl& m = *impl_;
  {
    MutexLock lock(m.mutex);
    // No guard once closed, so the loop's first failed read ends run.
    if (!m.closed) m.work.emplace(m.io.get_executor());
  }
  asio::co_spawn(m.io, m.ReadLoop(maxMessage, onText, onEnd), asio::detached);
  // The run in Dial left the context stopped; without restart, run would return at once.
  m.io.restart();
  // Blocks until the read loop has ended and the work guard is gone.
  m.io.run();
}

Result<void> Connection::Write(std::string text) {
  Impl& m = *impl_;
  // The promise is shared with the write handler, which fulfils it on the I/O thread.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto written = done->get_future();
  {
    MutexLock lock(m.mutex);
    if (m.closed) return Fail("websocket: the connection is closed");
    // Queued while the work guard holds the I/O context open, so the write always runs.
    asio::post(m.io, [&m, text = std::make_shared<std::string>(std::move(text)), done] {
      m.ws.text(true);
      // The handler owns the text, keeping its buffer alive until the write completes.
      m.ws.async_write(asio::buffer(*text), [text, done](boost::system::error_code ec, size_t) {
        done->set_value(ec ? Fail("websocket: " + ec.message()) : Result<void>());
      });
    });
  }
  // Blocks the writer until the handler has set the result.
  return written.get();
}

void Connection::CloseNow() {
  Impl& m = *impl_;
  MutexLock lock(m.mutex);
  if (m.closed) return;
  m.closed = true;
  // The socket is closed on the I/O thread, because only that thread may touch it; it is posted
  // before the guard is dropped.
  asio::post(m.io, [&m] { m.CloseSocket(); });
  // Without the guard, Read's run returns once the close and any queued writes have been handled.
  m.work.reset();
}

}  // namespace tandrel::socket
