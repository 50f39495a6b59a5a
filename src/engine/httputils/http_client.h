// HTTPClient: the process's HTTPS client on libcurl, shared by every task of one user (the API
// client, the download transfers, the upload transfers).
//
// Every request runs on the calling task and blocks it until the response has been handed over.
// Request bodies stream from a Reader and response bodies into a Writer, so transfers never hold
// a body in memory; Do without a handler collects small bodies (API answers, storage errors).
//
// Connections, DNS answers and TLS sessions live in one libcurl share per client, so a task's
// request reuses a connection that another task's request left idle. Each running request has a
// multi handle to itself (the client keeps the handles of finished requests for its next ones),
// which lets the caller's Context end it at once: the context's AfterFunc wakes curl_multi_poll,
// and the request ends with the context's error before the next byte moves. A client without
// requests for ClientSettings::idleConnections lets its share and kept handles go, which closes
// its connections; the next request starts a new share.
//
// Transport settings (ClientSettings): connect time-out 30 s, TCP keep-alive 30 s, TLS handshake
// 10 s, response header time-out 30 s counted from the end of the request body, TLS 1.2 or newer,
// redirects up to 10, HTTP/1.1, no overall time-out, 512 KiB receive buffers, a proxy chosen per
// request. Certificates are always verified: against the system bundle plus, when SSL_CERT_FILE
// names a PEM file, its certificates too (both are read once, when the client is made, into one
// certificate store that every connection's TLS context shares).
//
// Errors are plain texts in the form `Get "https://host/path": <cause>`. The URL is shown without
// its query and user information (pre-signed URLs carry their signature in the query); proxy
// credentials never appear. Each error's reason is its TransportFailure (transport_failure.h, with
// the table of texts), or the ended context's own; IsFinalTransportError tells the failures that a
// retry cannot mend.
//
// An HTTPClient may be used by any number of tasks at once; its share is guarded by one mutex per
// kind of shared data (libcurl's lock callbacks), the choice of share by a leaf mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/time_source.h"
#include "engine/httputils/certificates.h"
#include "engine/httputils/header.h"
#include "engine/httputils/stream.h"
#include "engine/httputils/transport_failure.h"
#include "engine/proxy/proxy.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::httputils {

// Chooses the proxy for a request URL; nothing means a direct connection.
using ProxyFunc = std::function<Result<std::optional<proxy::ProxyURL>>(std::string_view url)>;

struct ClientSettings {
  Duration connectTimeout = std::chrono::seconds(30);  // TCP connect (and proxy CONNECT)
  Duration keepAlive = std::chrono::seconds(30);       // TCP keep-alive idle time and interval
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // From the end of the request body to the first byte of the response.
  Duration responseHeaderTimeout = std::chrono::seconds(30);
  // A request with stallTimer set fails when no body byte moves for this long; every request
  // does once its answer has begun.
  Duration stallTimeout = std::chrono::seconds(120);
  long maxRedirects = 10;
  long receiveBufferSize = 512 * 1024;
  long sendBufferSize = 512 * 1024;
  // A client without requests for this long closes its idle connections.
  Duration idleConnections = std::chrono::seconds(20);
  // Per-request proxy selection; empty means always direct. The default asks the process
  // environment only; the engine's clients ask its proxy manager (proxy::SelectionOf).
  ProxyFunc proxy = proxy::ProxyFromEnvironment;
  // Sent as "X-Tandrel-Client" and, after "tandrel-", as "User-Agent", first, on every request
  // that does not name its client itself; empty sends neither.
  std::string clientID;
  // The clock of the TLS handshake, response header and stall time-outs. Real by default: libcurl
  // keeps its own connect time-out on the real clock, and the request's waits are real.
  TimeSourcePtr clock = RealTimeSource();
  // Extra trusted certificates (PEM). Nothing means the SSL_CERT_FILE environment variable; an
  // empty text means none.
  std::optional<std::string> extraCAFile;
  std::string systemCAFile = kSystemCAFile;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers header;
  ContextPtr context;  // never ends when null
  // The body; empty means none. It is read on the requesting task.
  Reader body;
  // Moves the body back to its first byte; needed when a redirect resends it. May be empty.
  std::function<bool()> rewindBody;
  // The body's length, sent as Content-Length; -1 sends the body in chunks.
  int64_t contentLength = -1;
  // Fail when no body byte moves (in either direction) for ClientSettings::stallTimeout,
  // counted from the start of the request. Without it the same holds once the answer has begun.
  bool stallTimer = false;
  // Follow redirects (up to ClientSettings::maxRedirects); false hands a 3xx answer to the caller.
  bool followRedirects = true;
};

struct Response {
  int StatusCode = 0;
  Headers Header;
  // The collected body (Do without a handler only).
  std::string Body;
};

// Called once with the final response's status and headers before its body; returns where the
// body goes. An empty Writer means the body is not wanted: the request ends at once, successfully,
// and its connection is closed. An error ends the request and is what Do returns.
using ResponseHandler = std::function<Result<Writer>(const Response& response)>;

class HTTPClient {
 public:
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends `request` and streams the answer's body into the writer that `onResponse` returns.
  // The result has the status and headers (empty Body). Errors: no answer (network, time-outs,
  // TLS, proxy, redirect limit, ended context), or the handler's or the writer's own error.
  Result<Response> Do(const Request& request, const ResponseHandler& onResponse);

  // Sends `request` and collects the answer's body into Response::Body. A body longer than
  // `maxBody` bytes fails the request.
  Result<Response> Do(const Request& request, size_t maxBody = kDefaultMaxBody);

  const ClientSettings& settings() const;

  static constexpr size_t kDefaultMaxBody = 64 * 1024 * 1024;

 private:
  friend std::shared_ptr<HTTPClient> CreateHTTPClient(ClientSettings settings);
  struct Impl;
  explicit HTTPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using HTTPClientPtr = std::shared_ptr<HTTPClient>;

// Makes `text` the body of `request`, with its length declared and rewinding for redirects: the
// form for small bodies such as JSON parameters.
void SetBody(Request& request, std::string text);

// A long-lived client with `settings`. Reads the certificate files once; a missing or unreadable
// extra file is logged and left out (the system bundle still applies).
HTTPClientPtr CreateHTTPClient(ClientSettings settings = {});

// `url` without its query, fragment and user information: the form for logs and error texts.
std::string RedactedURL(std::string_view url);

}  // namespace tandrel::httputils
