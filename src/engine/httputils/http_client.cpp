#include "engine/httputils/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "common/format.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/timer.h"
#include "engine/httputils/certificates.h"

namespace tandrel::httputils {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The longest a request's loop sleeps without looking at its timers; shorter while a timer whose
// start is not yet known (connect, request sent) may begin.
constexpr Duration kMaxPollWait = std::chrono::seconds(1);
// Connections the client's shared cache may hold, those in use included. Each running request
// has a multi handle of its own, whose default bound (four per handle) would close a returned
// connection whenever more than four requests run at once, so parallel transfers would open a
// new connection (and TLS session) for nearly every request.
constexpr long kMaxCachedConnections = 256;
constexpr Duration kPendingTimerPoll = std::chrono::milliseconds(50);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL frees its global state in an exit handler unless told not to. A pool task may
    // still be in TLS code, or freeing the last client of an object it held, while the process
    // exits, and would then take freed locks; the process's end frees that memory anyway. This
    // must be the first use of OpenSSL, so it comes before libcurl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// "GET" -> "Get": the operation word of error texts.
std::string OpWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::string SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Removes every occurrence of `secret` (when long enough to be one) from `text`.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (size_t pos; (pos = text.find(secret)) != std::string::npos;) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

bool IsUnknownAuthority(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    list.release();
    list.reset(next);
  }
}

// Multi handles of a client's finished requests, kept for its next ones: making and freeing one
// per request (a socket pair, signal handler changes, allocations) was a measurable share of the
// work of many small files. Kept per client, so that a handle never carries anything of one
// client's connections into another's requests. It holds at most as many as requests ran at once.
class MultiPool {
 public:
  MultiPool() = default;
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;
  ~MultiPool() { Clear(); }

  // An idle handle, or a new one (nullptr when libcurl cannot make one).
  CURLM* Take() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  // Takes back a handle that no easy handle is attached to.
  void Return(CURLM* multi) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    idle_.push_back(multi);
  }

  void Clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (CURLM* multi : idle_) curl_multi_cleanup(multi);
    idle_.clear();
  }

 private:
  Mutex mu_;  // a leaf lock
  std::vector<CURLM*> idle_ GUARDED_BY(mu_);
};

// A request's multi handle, taken from its client's pool and given back when the request leaves
// it; a handle that failed is freed instead.
class MultiLease {
 public:
  explicit MultiLease(MultiPool& pool) : pool_(pool), multi_(pool.Take()) {}
  ~MultiLease() {
    if (!multi_) return;
    if (broken_) {
      curl_multi_cleanup(multi_);
    } else {
      pool_.Return(multi_);
    }
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;

  CURLM* Get() const { return multi_; }
  void MarkBroken() { broken_ = true; }

 private:
  MultiPool& pool_;
  CURLM* multi_;
  bool broken_ = false;
};

// The multi handle that a context callback may wake; cleared before the request leaves it.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  Mutex mu;  // a leaf lock
  CURLM* multi GUARDED_BY(mu);
};

}  // namespace

struct HTTPClient::Impl {
  // One libcurl share: the connection cache, DNS answers and TLS sessions. Cleaning it up closes
  // the connections it keeps; libcurl refuses while a request is attached, which the leases
  // below rule out (a request holds its share until its easy handle is gone).
  struct Share {
    CURLSH* handle = nullptr;
    ~Share() {
      if (handle) curl_share_cleanup(handle);
    }
  };

  // Which share new requests get, and whether the client is idle. Shared with the idle timer,
  // which may fire after the client is gone.
  struct Shares {
    // Plain mutexes: curl takes and releases them in separate callbacks, which the lock analysis
    // cannot pair. Every share of the client uses them; they live here because the idle timer
    // may clean up a share (which takes them) after the client is gone.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Multi handles of finished requests; emptied with the share when the client goes idle.
    MultiPool multis;
    Mutex mu;  // a leaf lock
    std::shared_ptr<Share> current GUARDED_BY(mu);
    int64_t running GUARDED_BY(mu) = 0;
    uint64_t generation GUARDED_BY(mu) = 0;  // counts idle periods; a stale timer sees a change
    uint64_t idleTimer GUARDED_BY(mu) = 0;   // the pending idle timer, if any
  };

  // A running request's hold on its share; its end may start the idle timer.
  class Lease {
   public:
    Lease(Impl& impl, std::shared_ptr<Share> share) : impl_(impl), share_(std::move(share)) {}
    ~Lease() { impl_.Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURLSH* handle() const { return share_->handle; }

   private:
    Impl& impl_;
    std::shared_ptr<Share> share_;
  };

  ClientSettings settings;
  const std::shared_ptr<Shares> shares = std::make_shared<Shares>();
  // Built once, shared (reference-counted) by every TLS context of the client's connections:
  // parsing a bundle of a hundred or more certificates per connection costs milliseconds.
  X509_STORE* certificates = nullptr;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shares*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shares*>(user)->locks[data].unlock();
  }

  static CURLcode SetupTLS(CURL*, void* sslContext, void* user) {
    auto* impl = static_cast<Impl*>(user);
    if (!impl->certificates) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), impl->certificates);
    return CURLE_OK;
  }

  std::shared_ptr<Share> NewShare() {
    auto share = std::make_shared<Share>();
    share->handle = curl_share_init();
    curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share->handle, CURLSHOPT_USERDATA, shares.get());
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
  }

  // The share for a new request: the current one, or a new one after an idle period.
  std::unique_ptr<Lease> Acquire() {
    MutexLock lock(shares->mu);
    if (shares->idleTimer) {
      // Busy again: the idle period's timer is not needed (one that already runs finds the
      // generation changed below).
      Timers::Cancel(shares->idleTimer);
      shares->idleTimer = 0;
    }
    ++shares->generation;
    if (!shares->current) shares->current = NewShare();
    ++shares->running;
    return std::make_unique<Lease>(*this, shares->current);
  }

  // After the last running request, waits settings.idleConnections; a client still without
  // requests then drops its share, closing the connections that nobody would reuse soon (servers
  // close theirs after their own keep-alive time, and a proxy changed meanwhile makes them
  // useless), so an idle helper holds no sockets.
  void Release() {
    MutexLock lock(shares->mu);
    if (--shares->running > 0) return;
    const uint64_t generation = shares->generation;
    shares->idleTimer = Timers::After(settings.idleConnections, [weak = std::weak_ptr<Shares>(shares),
                                                                 generation] {
      auto s = weak.lock();
      if (!s) return;
      std::shared_ptr<Share> idle;
      {
        MutexLock lock(s->mu);
        if (s->running != 0 || s->generation != generation) return;
        s->idleTimer = 0;
        idle = std::move(s->current);
      }
      // Closed here, outside the lock; kept multi handles go first. A request that starts
      // meanwhile takes a new share and a handle the pool no longer holds.
      s->multis.Clear();
    });
  }

  // Gives a request the lease's connections and the client's certificate store.
  void Attach(CURL* easy, const Lease& lease) {
    curl_easy_setopt(easy, CURLOPT_SHARE, lease.handle());
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::SetupTLS);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }

  ~Impl() {
    // Idle handles first: they may still refer to connections of the share.
    shares->multis.Clear();
    std::shared_ptr<Share> last;
    {
      MutexLock lock(shares->mu);
      last = std::move(shares->current);
    }
    last.reset();
    X509_STORE_free(certificates);
  }
};

namespace {

// The state of one request while it runs; the curl callbacks see it through their user pointer.
struct Transfer {
  Transfer(const ClientSettings& s, const Request& r, const ResponseHandler& h)
      : settings(s), clock(*s.clock), request(r), onResponse(h) {}

  const ClientSettings& settings;
  const TimeSource& clock;  // of the time-outs and the stall timer
  const Request& request;
  const ResponseHandler& onResponse;
  CURL* easy = nullptr;

  Response response;
  bool handlerCalled = false;
  Writer sink;
  std::optional<Error> readError;   // the body reader failed
  std::optional<Error> writeError;  // the response handler or the writer failed
  bool bodyRefused = false;         // the handler wanted no body: stop reading it

  Clock::time_point start;
  Clock::time_point lastActivity;
  std::optional<Clock::time_point> bodySentAt;
  bool gotResponseByte = false;
  int64_t sent = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the socket this request opened, if any
  std::optional<Clock::time_point> tcpConnectedAt;

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    t->socket = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return t->socket;
  }

  Result<void> CallHandler() {
    handlerCalled = true;
    auto w = onResponse(response);
    if (!w) return std::unexpected(w.error());
    sink = std::move(*w);
    return {};
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    t->gotResponseByte = true;
    t->lastActivity = t->clock.Now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim 100): its headers replace the last ones.
      t->response.Header.clear();
      auto sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      t->response.StatusCode = status;
      return len;
    }
    if (line.empty()) return len;
    // Obsolete folded continuation lines carry nothing the helper reads.
    if (line[0] == ' ' || line[0] == '\t') return len;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.Header.Add(name, std::string(value));
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!t->handlerCalled) {
      if (auto r = t->CallHandler(); !r) {
        t->writeError = r.error();
        return len == 0 ? 1 : 0;
      }
    }
    if (!t->sink) {
      t->bodyRefused = true;
      return len == 0 ? 1 : 0;
    }
    if (len > 0) {
      if (auto r = t->sink(std::span<const char>(data, len)); !r) {
        t->writeError = r.error();
        return 0;
      }
    }
    t->lastActivity = t->clock.Now();
    return len;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t want = size * n;
    if (t->request.contentLength >= 0) {
      want = static_cast<size_t>(std::min<int64_t>(want, t->request.contentLength - t->sent));
    }
    if (want == 0) {
      t->bodySentAt = t->clock.Now();
      return 0;
    }
    auto r = t->request.body(std::span<char>(buf, want));
    if (!r) {
      t->readError = r.error();
      return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<int64_t>(*r);
    t->lastActivity = t->clock.Now();
    if (*r == 0 || t->sent == t->request.contentLength) t->bodySentAt = t->lastActivity;
    return *r;
  }

  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET || !t->request.rewindBody || !t->request.rewindBody()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->sent = 0;
    t->bodySentAt.reset();
    return CURL_SEEKFUNC_OK;
  }

  Duration InfoTime(CURLINFO what) const {
    curl_off_t us = 0;
    curl_easy_getinfo(easy, what, &us);
    return std::chrono::microseconds(us);
  }

  // Checks the TLS handshake, response header and stall timers. Returns the reason to end the
  // request, or nothing and lowers `wait` to the time until the next timer may fire.
  std::optional<std::pair<TransportFailure, std::string>> CheckTimers(Clock::time_point now,
                                                                      Duration& wait) {
    auto until = [&](Clock::time_point deadline) -> bool {
      if (now >= deadline) return true;
      wait = std::min(wait, Duration(deadline - now));
      return false;
    };
    if (!gotResponseByte) {
      Duration pretransfer = InfoTime(CURLINFO_PRETRANSFER_TIME_T);
      if (pretransfer.count() == 0) {
        // Still connecting. libcurl's connect time-out bounds TCP and TLS together and its own
        // timers say nothing until both are done; the handshake alone is bounded here, from the
        // moment the new socket stands connected (for a proxied request, the proxy's CONNECT
        // answer falls in the same window). A reused connection opens no socket.
        if (!tcpConnectedAt && socket >= 0) {
          sockaddr_storage peer;
          socklen_t len = sizeof peer;
          if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            tcpConnectedAt = now;
          }
        }
        if (tcpConnectedAt && SchemeOf(request.url) == "https" &&
            until(*tcpConnectedAt + settings.tlsHandshakeTimeout)) {
          return std::pair(TransportFailure::kTLSHandshakeTimeout, std::string());
        }
        wait = std::min(wait, kPendingTimerPoll);
      } else {
        std::optional<Clock::time_point> sentAt = bodySentAt;
        if (!request.body) sentAt = start + pretransfer;
        if (sentAt) {
          if (until(*sentAt + settings.responseHeaderTimeout)) {
            return std::pair(TransportFailure::kResponseHeaderTimeout, std::string());
          }
        } else {
          wait = std::min(wait, kPendingTimerPoll);
        }
      }
    }
    // Once the answer has begun it must keep moving: a server that sends the headers and then
    // nothing would otherwise hold the request, and its transfer slot, for ever.
    if ((request.stallTimer || gotResponseByte) && until(lastActivity + settings.stallTimeout)) {
      return std::pair(TransportFailure::kStalled, FormatDuration(settings.stallTimeout));
    }
    return std::nullopt;
  }
};

}  // namespace

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPClient::~HTTPClient() = default;

const ClientSettings& HTTPClient::settings() const { return impl_->settings; }

HTTPClientPtr CreateHTTPClient(ClientSettings settings) {
  GlobalInit();
  auto impl = std::make_unique<HTTPClient::Impl>();
  impl->certificates =
      MakeCertificateStore(settings.systemCAFile, ExtraCAFile(settings.extraCAFile));
  impl->settings = std::move(settings);
  return HTTPClientPtr(new HTTPClient(std::move(impl)));
}

Result<Response> HTTPClient::Do(const Request& request, size_t maxBody) {
  auto body = std::make_shared<std::string>();
  ResponseHandler collect = [body, maxBody](const Response&) -> Result<Writer> {
    return Writer([body, maxBody](std::span<const char> data) -> Result<void> {
      if (body->size() + data.size() > maxBody) {
        return Fail(Sprintf("response body larger than %zu bytes", maxBody));
      }
      body->append(data.data(), data.size());
      return {};
    });
  };
  auto r = Do(request, collect);
  if (r) r->Body = std::move(*body);
  return r;
}

namespace {

// Names the request in every error it ends with: `Get "<url>": <cause>`, the URL redacted.
class RequestErrors {
 public:
  explicit RequestErrors(const Request& request)
      : prefix_(OpWord(request.method) + " " + Quote(RedactedURL(request.url)) + ": ") {}

  std::unexpected<Error> With(std::error_code reason, const std::string& cause) const {
    return Fail(Error(reason, prefix_ + cause));
  }
  std::unexpected<Error> Of(TransportFailure failure, std::string_view detail = {}) const {
    return With(failure, TransportFailureText(failure, detail));
  }
  // An error from elsewhere (an ended context, the body reader) under the request's name.
  std::unexpected<Error> Ended(const Error& err) const { return With(err.Reason(), err.Message()); }

 private:
  const std::string prefix_;
};

// Fails a request that cannot start: a scheme other than http and https, or an ended context.
Result<void> CheckStart(const Request& request, const Context& ctx, const RequestErrors& errors) {
  const std::string scheme = SchemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return errors.Of(TransportFailure::kUnsupportedScheme, Quote(scheme));
  }
  if (auto err = ctx.Err()) return errors.Ended(*err);
  return {};
}

// The proxy the settings choose for the request's URL; nothing for a direct connection.
Result<std::optional<proxy::ProxyURL>> ChooseProxy(const ClientSettings& s, const Request& request,
                                                   const RequestErrors& errors) {
  if (!s.proxy) return std::nullopt;
  auto p = s.proxy(request.url);
  if (!p) return errors.Of(TransportFailure::kProxy, p.error().Message());
  return *p;
}

// The transport settings of every request: protocols, redirects, time-outs, keep-alive, TLS,
// buffers, and the transfer's callbacks.
void SetTransportOptions(CURL* easy, const ClientSettings& s, Transfer& t, char* errbuf) {
  const Request& request = t.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, s.maxRedirects);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(s.connectTimeout).count()));
  long keepAlive =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(s.keepAlive).count());
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepAlive);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepAlive);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // No files for libcurl to load per connection: the client's store goes into each TLS context.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, s.receiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, s.sendBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
}

// The proxy of the request, always set, so that libcurl never reads proxy variables on its own.
void SetProxy(CURL* easy, const std::optional<proxy::ProxyURL>& proxyURL) {
  if (!proxyURL) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    return;
  }
  std::string address = proxyURL->Address();
  curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
  if (proxyURL->username) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyURL->username->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                     proxyURL->password ? proxyURL->password->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
}

// The method and body; a rewindable body starts from its first byte, so a request can be
// resent. Fails when the body cannot be rewound.
Result<void> SetMethodAndBody(CURL* easy, Transfer& t, const RequestErrors& errors) {
  const Request& request = t.request;
  const std::string& method = request.method;
  if (request.body && request.rewindBody && !request.rewindBody()) {
    return errors.Of(TransportFailure::kRewind);
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (method == "PUT") {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.contentLength));
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.contentLength));
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

// The header lines: the request's own, and nothing that libcurl would add by itself besides
// Host, Content-Length and Transfer-Encoding.
Slist HeaderLines(const ClientSettings& s, const Request& request) {
  Slist headers;
  if (!s.clientID.empty() && !request.header.Has("X-Tandrel-Client")) {
    append(headers, "X-Tandrel-Client: " + s.clientID);
    append(headers, "User-Agent: tandrel-" + s.clientID);
  }
  for (const auto& [name, value] : request.header.Entries()) {
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!request.header.Has(name)) append(headers, std::string(name) + ":");
  }
  return headers;
}

// How the transfer loop ended: a cause of our own (an ended context, a timer, a multi handle
// failure), or libcurl's result.
struct Ending {
  std::optional<Error> abortCause;
  CURLcode result = CURLE_OK;
};

// Runs the transfer on a multi handle of its client's until it is done, the context ends or a
// timer fires; the context's end wakes the poll at once.
Result<Ending> Perform(MultiPool& multis, CURL* easy, Transfer& t, const Context& ctx,
                       const RequestErrors& errors) {
  MultiLease lease(multis);
  CURLM* multi = lease.Get();
  if (!multi) return errors.Of(TransportFailure::kOutOfMemory);
  auto waker = std::make_shared<Waker>(multi);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  curl_multi_add_handle(multi, easy);
  Ending ending;
  {
    ScopedAfterFunc wake(ctx, [waker] {
      MutexLock lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
    t.start = t.lastActivity = t.clock.Now();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        lease.MarkBroken();
        ending.abortCause =
            Error(make_error_code(TransportFailure::kNetwork), curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (auto err = ctx.Err()) {
        ending.abortCause = *err;
        break;
      }
      Duration wait = kMaxPollWait;
      if (auto why = t.CheckTimers(t.clock.Now(), wait)) {
        ending.abortCause =
            Error(make_error_code(why->first), TransportFailureText(why->first, why->second));
        break;
      }
      int ms = static_cast<int>(std::max<int64_t>(1, duration_cast<milliseconds>(wait).count()));
      curl_multi_poll(multi, nullptr, 0, ms, nullptr);
    }
  }
  if (!ending.abortCause) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) ending.result = msg->data.result;
    }
  }
  if (curl_multi_remove_handle(multi, easy) != CURLM_OK) lease.MarkBroken();
  {
    MutexLock lock(waker->mu);
    waker->multi = nullptr;
  }
  return ending;
}

// The error of a failed libcurl result: the handler's or the writer's own, the context's, the
// reader's, or the transport failure it stands for, in libcurl's words scrubbed of the query and
// the proxy password.
Error TransferError(CURL* easy, CURLcode result, const Transfer& t, const Context& ctx,
                    const std::optional<proxy::ProxyURL>& proxyURL, const char* errbuf,
                    const RequestErrors& errors) {
  if (t.writeError) return *t.writeError;
  if (auto err = ctx.Err()) return errors.Ended(*err).error();
  if (t.readError) return errors.Ended(*t.readError).error();
  const Request& request = t.request;
  switch (result) {
    case CURLE_TOO_MANY_REDIRECTS:
      return errors.Of(TransportFailure::kRedirectLimit, std::to_string(t.settings.maxRedirects))
          .error();
    case CURLE_UNSUPPORTED_PROTOCOL: {
      char* target = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
      return errors.Of(TransportFailure::kUnsupportedScheme, Quote(target ? SchemeOf(target) : ""))
          .error();
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0, proxyVerify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyVerify);
      if (IsUnknownAuthority(verify) || IsUnknownAuthority(proxyVerify)) {
        return errors.Of(TransportFailure::kUnknownAuthority).error();
      }
      break;
    }
    default:
      break;
  }
  std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(result);
  // libcurl's texts name hosts, never queries or passwords; scrub both all the same.
  auto q = request.url.find('?');
  if (q != std::string::npos) cause = scrub(cause, std::string_view(request.url).substr(q + 1));
  if (proxyURL && proxyURL->password) cause = scrub(cause, *proxyURL->password);
  return errors.Of(TransportFailure::kNetwork, cause).error();
}

}  // namespace

Result<Response> HTTPClient::Do(const Request& request, const ResponseHandler& onResponse) {
  const ClientSettings& s = impl_->settings;
  ContextPtr ctx = request.context ? request.context : Context::Background();
  const RequestErrors errors(request);
  if (auto started = CheckStart(request, *ctx, errors); !started) return Fail(started.error());
  auto proxyURL = ChooseProxy(s, request, errors);
  if (!proxyURL) return Fail(proxyURL.error());

  // Declared before the easy handle: the share outlives every handle attached to it.
  auto lease = impl_->Acquire();
  CURL* easy = curl_easy_init();
  if (!easy) return errors.Of(TransportFailure::kOutOfMemory);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easyOwner(easy, &curl_easy_cleanup);
  Transfer t(s, request, onResponse);
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetTransportOptions(easy, s, t, errbuf);
  impl_->Attach(easy, *lease);
  SetProxy(easy, *proxyURL);
  if (auto set = SetMethodAndBody(easy, t, errors); !set) return Fail(set.error());
  Slist headers = HeaderLines(s, request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  auto ending = Perform(impl_->shares->multis, easy, t, *ctx, errors);
  if (!ending) return Fail(ending.error());
  if (ending->abortCause) return errors.Ended(*ending->abortCause);
  CURLcode result = ending->result;
  if (result == CURLE_WRITE_ERROR && t.bodyRefused) result = CURLE_OK;
  if (result != CURLE_OK) {
    return Fail(TransferError(easy, result, t, *ctx, *proxyURL, errbuf, errors));
  }
  if (!t.handlerCalled) {
    // No body byte came: the handler still sees the response once.
    if (auto r = t.CallHandler(); !r) return Fail(r.error());
  }
  return std::move(t.response);
}

void SetBody(Request& request, std::string text) {
  struct Source {
    std::string text;
    size_t pos = 0;
  };
  auto src = std::make_shared<Source>(Source{std::move(text)});
  request.contentLength = static_cast<int64_t>(src->text.size());
  request.body = [src](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), src->text.size() - src->pos);
    std::copy_n(src->text.data() + src->pos, n, buf.data());
    src->pos += n;
    return n;
  };
  request.rewindBody = [src] {
    src->pos = 0;
    return true;
  };
}

std::string RedactedURL(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  // Drop user information: "scheme://user:pass@host/..." -> "scheme://host/...".
  auto authority = out.find("://");
  if (authority != std::string::npos) {
    authority += 3;
    auto pathStart = out.find('/', authority);
    auto at = out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
    if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  }
  return out;
}

}  // namespace tandrel::httputils
