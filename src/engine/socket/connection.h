// Connection: one open websocket of the realtime link, on Boost.Beast over TLS (wss), directly or
// through an http, https or SOCKS proxy (see proxy::ProxyStream).
//
// Threading: each connection has its own I/O context. Dial runs it on the dialing task until the
// handshake ends; afterwards Read runs it on the read task for the rest of the connection's life,
// and Write hands each write to it, so the socket is only ever touched by one thread at a time.
// Read, Write (one writer at a time) and CloseNow may be called from their own tasks at once.
// `mutex_` guards `closed_` and the work guard; everything else belongs to the I/O context.
//
// Certificates, the server's and an https proxy's, are verified against the helper's trust store
// (the system bundle plus SSL_CERT_FILE) and the peer's name, with TLS 1.2 at least. Error texts
// never hold the URL, which carries the access token.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::socket {

struct DialOptions {
  Duration handshakeTimeout = std::chrono::seconds(30);  // the whole dial, proxy and TLS included
  std::optional<proxy::ProxyURL> proxy;                  // nothing: direct
  X509_STORE* certificates = nullptr;                    // trusted certificates (not owned)
};

// How a connection ended: `closeCode` is the code of the server's close message, else 0.
struct ReadEnd {
  int closeCode = 0;
  Error err;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens the websocket of `url` ("wss://..."). Waits on the calling task; gives up when `ctx`
  // ends or the handshake time-out passes. A proxy of a scheme that proxy::CanTunnel does not
  // know fails the dial at once. Once open, the connection closes itself
  // (CloseNow) when `ctx` ends.
  static Result<std::shared_ptr<Connection>> Dial(const ContextPtr& ctx, std::string_view url,
                                                  const DialOptions& options);
  ~Connection();

  // The read task: hands each text message of at most `maxMessage` bytes to `onText`, drops
  // longer and binary messages with a log line, and at the first failure or close calls `onEnd`.
  // Returns once the connection is closed (CloseNow) and its last write has ended.
  void Read(size_t maxMessage, const std::function<void(std::string)>& onText,
            const std::function<void(ReadEnd)>& onEnd);
  // Writes one text message; waits until it is written or has failed.
  Result<void> Write(std::string text);
  // Closes the network connection at once, without a closing handshake: reads and writes under
  // way fail. Idempotent.
  void CloseNow();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::socket
