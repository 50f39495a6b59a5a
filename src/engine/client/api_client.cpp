/*
 * HTTP client of the service's API. Each call goes through request, which builds the request with
 * the client's headers and the current access token. It follows same-origin redirects, retries
 * transport errors and transient statuses with backoff, renews credentials after a 401 and decodes
 * the body into the caller's target. Paged listings run on a task of their own that feeds pages
 * into a queue by following the "link" header. Every request of a client shares the renewal state
 * (renewMu_, isRefreshingToken_, renewDone_), so only one renewal runs at a time, and RequestLabel
 * keeps the refresh token out of error texts.
 */
#include "engine/client/api_client.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "common/format.h"
#include "common/log.h"
#include "common/task.h"
#include "common/uuid.h"
#include "engine/api/auth.h"
#include "engine/api/credentials.h"
#include "engine/client/client_failure.h"
#include "engine/client/link.h"
#include "engine/client/ratelimit.h"
#include "engine/client/review_link_headers.h"
#include "engine/httputils/http_client.h"
#include "engine/logger/log_manager.h"

namespace tandrel::client {

namespace {

// The path segment after which a renewal URL carries the refresh token.
constexpr std::string_view kRefreshSegment = "/refresh_tokens/";
constexpr const char* kRedacted = "<redacted>";
// Error texts quote at most this much of an answer's body.
constexpr size_t kMaxBodyInError = 4096;
// Most redirects one request follows.
constexpr int kMaxRedirects = 10;

// One id per client, sent as x-connection-id with each of its requests.
std::string NewSession() { return NewUUID(); }

// The refresh token segment of a renewal URL (as it appears in the URL), or "".
std::string_view SecretSegment(std::string_view url) {
  // Query and fragment are cut first. Example: ".../refresh_tokens/ab%2Fc/x?y" yields "ab%2Fc";
  // with no further "/" the segment runs to the end of the path.
  url = url.substr(0, url.find_first_of("?#"));
  size_t at = url.find(kRefreshSegment);
  if (at == std::string_view::npos) return {};
  std::string_view rest = url.substr(at + kRefreshSegment.size());
  return rest.substr(0, rest.find('/'));
}

// -1 marks a non-hex digit, which makes PercentDecode keep the "%" as it is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a complete escape is decoded: "a%2Fb" gives "a/b", while "%zz" or a trailing "%2" stay
    // as written.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern would match at every position without end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

HeaderMap ToHeaderMap(const httputils::Headers& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers.Entries()) {
    // A repeated header name keeps one entry with its values joined: two "link" headers become
    // "v1, v2".
    auto [it, added] = out.emplace(name, value);
    if (!added) it->second += ", " + value;
  }
  return out;
}

std::string HeaderValue(const HeaderMap& headers, const char* name) {
  auto it = headers.find(name);
  // An absent header and an empty one both give "".
  return it == headers.end() ? std::string() : it->second;
}

bool IsBlank(std::string_view s) {
  // Also true for the empty string.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A 3xx answer that names where to go.
bool IsRedirect(const HttpResponse& resp) {
  // A 3xx without Location is not a redirect here; request then treats it as a success and decodes
  // its body.
  return resp.status >= 300 && resp.status <= 399 && !HeaderValue(resp.headers, "location").empty();
}

// An answer that a later attempt may change: the rate limit and server errors but 501.
bool IsTransientStatus(int status) { return status == 429 || (status >= 500 && status != 501); }

// The context a renewal runs under: never cancelled (the renewal serves every waiting request, not
// only the one that started it), logging to the starter's job log.
ContextPtr RenewalContext(const Context& ctx) {
  // Starting from Background drops the starter's cancellation and deadline; only its log id is
  // copied.
  ContextPtr out = Context::Background();
  if (auto* id = ctx.Value(logger::kContextIDKey)) {
    out = Context::WithValue(out, logger::kContextIDKey, *id);
  }
  return out;
}

// "scheme://host:port" of an absolute URL, lower case, with the scheme's default port written
// out; "" for a URL that is not absolute.
std::string OriginOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string out(url.substr(0, url.find_first_of("/?#", scheme + 3)));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = std::string_view(out).substr(scheme + 3);
  if (authority.find('@') != std::string_view::npos) return {};  // user information: refuse
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  const bool hasPort =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!hasPort) out += out.starts_with("https://") ? ":443" : ":80";
  return out;
}

// The absolute URL that a "Location" value names from `base`, if it is one the client may
// follow: on the same origin (so the same scheme: never from https to http).
std::optional<std::string> SameOriginTarget(std::string_view base, std::string_view location) {
  // A path-absolute Location is joined to the base's scheme and authority. "//host/x" is
  // scheme-relative and goes through the origin test, where OriginOf gives "" and the target is
  // refused; a relative path like "x" is refused the same way.
  if (location.starts_with("/") && !location.starts_with("//")) {
    size_t scheme = base.find("://");
    // When base has no path, find_first_of gives npos and the whole base is kept.
    size_t path = base.find_first_of("/?#", scheme + 3);
    return std::string(base.substr(0, path)) + std::string(location);
  }
  const std::string from = OriginOf(base), to = OriginOf(location);
  // A different host, port or scheme, or an origin that could not be read, stops the redirect.
  if (from.empty() || from != to) return std::nullopt;
  return std::string(location);
}

}  // namespace

// What the texts of one request may show of it: its path, with the renewal path's token
// replaced in every text (the token shows percent-encoded or decoded).
class RequestLabel {
 public:
  // path_ already has the token redacted. secret_ is the token as written in the URL and
  // rawSecret_ is its decoded form; rawSecret_ relies on secret_ being declared before it.
  explicit RequestLabel(std::string_view url)
      : path_(RequestPath(url)), secret_(SecretSegment(url)), rawSecret_(PercentDecode(secret_)) {}

  const std::string& path() const { return path_; }

  // `err` as a plain text without the token, its reason kept.
  Error Scrub(const Error& err) const {
    std::string text = err.Message();
    // Error texts may carry either form of the token. With no token both patterns are empty and
    // the text is unchanged.
    ReplaceAll(text, secret_, kRedacted);
    ReplaceAll(text, rawSecret_, kRedacted);
    return Error(err.Reason(), std::move(text));
  }

 private:
  const std::string path_;
  const std::string secret_;
  const std::string rawSecret_;
};

// A view of a client whose requests retry at most a given number of times; renewals, headers
// and the connection ID stay the client's.
class RetryLimitedClient final : public TandrelClient {
 public:
  // Only the retry count differs from the base's default policy.
  RetryLimitedClient(std::shared_ptr<APIClient> base, int maxRetries)
      : base_(std::move(base)), policy_{.maxRetries = maxRetries} {}

  Reply Delete(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
               const ResultTarget& result) override {
    return base_->Call(ctx, "DELETE", endpoint, params, result, policy_);
  }
  Reply Get(const ContextPtr& ctx, const std::string& endpoint,
            const ResultTarget& result) override {
    return base_->Call(ctx, "GET", endpoint, std::nullopt, result, policy_);
  }
  const std::map<std::string, std::string>& Headers() const override { return base_->Headers(); }
  PageQueue PaginatedGet(const ContextPtr& ctx, const std::string& endpoint) override {
    return base_->CallPaged(ctx, "GET", endpoint, std::nullopt, policy_);
  }
  PageQueue PaginatedPost(const ContextPtr& ctx, const std::string& endpoint,
                          const Params& params) override {
    return base_->CallPaged(ctx, "POST", endpoint, params, policy_);
  }
  Reply Post(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
             const ResultTarget& result) override {
    return base_->Call(ctx, "POST", endpoint, params, result, policy_);
  }
  void RenewAuthToken(const ContextPtr& ctx) override { base_->RenewAuthToken(ctx); }
  // Built from the base, so retry limits replace each other instead of stacking.
  ClientPtr WithMaxRetries(int maxRetries) override { return base_->WithMaxRetries(maxRetries); }

 private:
  const std::shared_ptr<APIClient> base_;
  const APIClient::RetryPolicy policy_;
};

Duration ExponentialBackoffDelay(int retryCount) {
  // 2^retry seconds, capped at 120: retry 0 waits 1 s, retry 3 waits 8 s, and retry 7 would be 128
  // but waits 120. The negated comparison also caps an infinite value.
  double seconds = std::pow(2.0, static_cast<double>(retryCount));
  if (!(seconds < 120)) seconds = 120;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string RequestPath(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t slash = url.find('/', scheme + 3);
    // An absolute URL without a path becomes "/"; a URL without "://" is taken to be a path
    // already.
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  std::string path(url.substr(0, url.find_first_of("?#")));
  std::string_view secret = SecretSegment(path);
  if (!secret.empty()) {
    size_t at = path.find(kRefreshSegment) + kRefreshSegment.size();
    path.replace(at, secret.size(), kRedacted);
  }
  return path;
}

APIClient::APIClient(EnvPtr env, httputils::HTTPClientPtr client,
                             TandrelClientSettings settings, ClientOptions options)
    : env_(std::move(env)),
      client_(std::move(client)),
      session_(NewSession()),
      headers_(std::move(settings)),
      options_(std::move(options)) {}

std::shared_ptr<APIClient> CreateTandrelClientWithClient(EnvPtr env,
                                                             httputils::HTTPClientPtr client,
                                                             TandrelClientSettings settings,
                                                             ClientOptions options) {
  return std::make_shared<APIClient>(std::move(env), std::move(client), std::move(settings),
                                         std::move(options));
}

std::shared_ptr<APIClient> NewTandrelClient(EnvPtr env, TandrelClientSettings settings,
                                                ClientOptions options) {
  // Copied before env is moved into the call below.
  auto client = env->apiHTTP;
  return CreateTandrelClientWithClient(std::move(env), std::move(client), std::move(settings),
                                       std::move(options));
}

void APIClient::SetHeader(const Context& ctx, httputils::Request& req,
                              const std::string& accessToken) const {
  // Without a client id the process ends at once; std::_Exit skips destructors and exit handlers.
  if (env_->clientID.empty()) {
    Log("Missing 'config.TandrelClientID' value. Please set the value before initializing with "
        "`http.NewTandrelClient()`");
    std::_Exit(1);
  }
  // Review link headers are sent only when the context carries them with a non-empty ID.
  if (auto* link = ctx.Value(kReviewLinkHeadersKey);
      link && !link->ID.empty()) {
    req.header.Set("x-password", link->Password);
    req.header.Set("x-review-link-id", link->ID);
  }
  // With no access token the request is sent without Authorization.
  if (!accessToken.empty()) req.header.Set("Authorization", accessToken);
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/json;charset=UTF-8");
  req.header.Set("user-agent", "tandrel-" + env_->clientID);
  req.header.Set("x-connection-id", session_);
  req.header.Set("x-tandrel-client", env_->clientID);
  // Headers from the settings are set last, after the fixed ones.
  for (const auto& [name, value] : headers_) req.header.Set(name, value);
}

Reply APIClient::request(const ContextPtr& ctx, const std::string& method, const std::string& url,
                         const Params& params, const ResultTarget& result,
                         const RetryPolicy& policy) {
  // One label serves every attempt and redirect; it is built from the URL the caller asked for.
  const RequestLabel label(url);
  std::string target = url;
  int redirects = 0;
  // Example with maxRetries 2 and answers 503, 503, 503: retries 0 and 1 back off, then at retry 2
  // RetriesLeft fails and the call gives up with "2", after three attempts.
  for (int retry = 0;; ++retry) {
    // Read for each attempt, so an attempt after a renewal carries the new token. RenewAfter401
    // compares against this value to tell whether another renewal already replaced it.
    const std::string sentToken = env_->credentials->AccessToken();
    Reply answer = Exchange(NewRequest(ctx, method, target, params, sentToken), label);
    if (!answer) {
      if (!MayRetryAfter(*ctx, answer.error(), retry, policy)) {
        return Fail(label.Scrub(answer.error()));
      }
      logger::WithContext(*ctx)->Printf("[Response Error] Retries: %d | %s\n%s", retry,
                                        label.path().c_str(),
                                        label.Scrub(answer.error()).Message().c_str());
      Backoff(*ctx, retry);
      continue;
    }
    const int status = answer->status;
    // Redirects count across the whole call, whatever retries happen in between.
    if (IsRedirect(*answer)) {
      Result<std::string> next = RedirectTarget(target, *answer, ++redirects, label);
      if (!next) return Fail(next.error());
      target = std::move(*next);
      // Together with the loop's ++retry, the next attempt keeps the same number.
      --retry;  // a redirect is not a failed attempt
      continue;
    }
    if (status >= 200 && status <= 399) return Decoded(std::move(*answer), result, label);
    // A 401 is retried at once without backoff, but the loop still advances retry.
    if (status == 401) {
      if (Result<void> renewed = RenewAfter401(ctx, sentToken, policy, label); !renewed) {
        return Fail(renewed.error());
      }
      continue;
    }
    // Other 4xx statuses and 501 fail at once; 429 and the remaining 5xx statuses retry while the
    // policy allows.
    if (!IsTransientStatus(status)) return Fail(Rejection(*answer, label));
    if (!RetriesLeft(policy, retry)) {
      return Fail(label.Scrub(
          NewClientFailure(ClientFailure::kGaveUp, status, label.path(), std::to_string(retry))));
    }
    logger::WithContext(*ctx)->Printf("[%d] Retries: %d | %s", status, retry, label.path().c_str());
    Backoff(*ctx, retry);
  }
}

httputils::Request APIClient::NewRequest(const ContextPtr& ctx, const std::string& method,
                                         const std::string& url, const Params& params,
                                         const std::string& accessToken) const {
  httputils::Request req;
  req.method = method;
  req.url = url;
  req.context = ctx;
  // A server that answers and then goes silent must not hold the call for ever.
  req.stallTimer = true;
  // Redirects are followed by the request loop, and only on the API's own origin: another host
  // (or plain http) would receive the credentials, and its answer would be taken for the
  // service's.
  req.followRedirects = false;
  SetHeader(*ctx, req, accessToken);
  // A request without params still sends the body "null".
  httputils::SetBody(req, params ? *params : std::string("null"));
  return req;
}

// Status and headers are taken when the answer starts; the body is then appended chunk by chunk.
Reply APIClient::Exchange(const httputils::Request& req, const RequestLabel& label) const {
  HttpResponse resp;
  bool tooLarge = false;
  const size_t maxBody = options_.maxBody;
  httputils::ResponseHandler collect =
      [&](const httputils::Response& r) -> Result<httputils::Writer> {
    resp.status = r.StatusCode;
    resp.headers = ToHeaderMap(r.Header);
    return httputils::Writer([&](std::span<const char> data) -> Result<void> {
      // The sum is checked before appending. With maxBody 10, chunks of 6 and 5 give 11 and the
      // second is refused, so the body never grows past the limit.
      if (resp.body.size() + data.size() > maxBody) {
        tooLarge = true;
        return Fail("answer too large");
      }
      resp.body.append(data.data(), data.size());
      return {};
    });
  };
  auto sent = client_->Do(req, collect);
  // Checked before sent: the transport's failure is then the writer's refusal, and the size error
  // replaces it.
  if (tooLarge) {
    return Fail(label.Scrub(NewClientFailure(ClientFailure::kTooLarge, resp.status, label.path(),
                                             std::to_string(maxBody))));
  }
  // Not scrubbed here; request scrubs transport errors before returning them.
  if (!sent) return Fail(sent.error());
  return resp;
}

bool APIClient::MayRetryAfter(const Context& ctx, const Error& err, int retry,
                              const RetryPolicy& policy) const {
  // An answer too large would come again; the other failures of the client's own are answers.
  if (ClientFailureOf(err)) return false;
  // A transport error that the transport marks as final, a cancelled context or spent retries end
  // the call.
  return !httputils::IsFinalTransportError(err) && !ctx.Done() && RetriesLeft(policy, retry);
}

bool APIClient::RetriesLeft(const RetryPolicy& policy, int retry) {
  // No maxRetries means no limit.
  return !policy.maxRetries || retry < *policy.maxRetries;
}

void APIClient::Backoff(const Context& ctx, int retry) const {
  env_->clock->SleepFor(ctx, options_.timing.backoff(retry));
}

Result<std::string> APIClient::RedirectTarget(const std::string& from, const HttpResponse& resp,
                                              int redirects, const RequestLabel& label) {
  // The origin test comes before the count, so an off-origin Location fails even on the first
  // redirect.
  auto next = SameOriginTarget(from, HeaderValue(resp.headers, "location"));
  if (!next) {
    return Fail(label.Scrub(
        NewClientFailure(ClientFailure::kOffOriginRedirect, resp.status, label.path())));
  }
  // redirects was counted up before this call, so ten redirects are followed and the eleventh
  // fails.
  if (redirects > kMaxRedirects) {
    const auto limit = httputils::TransportFailure::kRedirectLimit;
    return Fail(label.Scrub(Error(
        limit, Sprintf("Get \"%s\": %s", label.path().c_str(),
                       httputils::TransportFailureText(limit, std::to_string(kMaxRedirects)).c_str()))));
  }
  return std::move(*next);
}

Reply APIClient::Decoded(HttpResponse resp, const ResultTarget& result, const RequestLabel& label) {
  // A blank body succeeds without calling the target, which keeps its prior value.
  if (IsBlank(resp.body)) return resp;
  // A body that arrives when no target was given also counts as an undecodable answer.
  Result<void> decoded = result ? result(resp.body) : Fail("no answer body was expected");
  if (!decoded) {
    return Fail(label.Scrub(NewClientFailure(ClientFailure::kUndecodable, resp.status, label.path(),
                                             decoded.error().Message())));
  }
  return resp;
}

Result<void> APIClient::RenewAfter401(const ContextPtr& ctx, const std::string& sentToken,
                                      const RetryPolicy& policy, const RequestLabel& label) {
  // Without a refresh token there is nothing to renew with; label.path() already has any token
  // redacted.
  if (env_->credentials->RefreshToken().empty()) {
    return Fail(NewClientFailure(ClientFailure::kCredentialsExpired, 401, label.path()));
  }
  // The refresh request's own 401: the renewal in progress is this one.
  if (!policy.renew) {
    // Waiting here would never end: the renewal task itself would wait for isRefreshingToken_,
    // which only it clears.
    return Fail(label.Scrub(NewClientFailure(ClientFailure::kRefreshRefused, 401, label.path())));
  }
  // Returns once the renewal has ended or ctx is done, whether or not the renewal succeeded. The
  // next attempt then reads whatever credentials are stored.
  RenewAuthTokenAndWait(ctx, sentToken);
  // A fixed pause from the options' timing comes before the retry.
  env_->clock->SleepFor(*ctx, options_.timing.afterRenewal);
  return {};
}

Error APIClient::Rejection(const HttpResponse& resp, const RequestLabel& label) {
  // A 403 error keeps no body.
  if (resp.status == 403) {
    return label.Scrub(NewClientFailure(ClientFailure::kForbidden, 403, label.path()));
  }
  std::string body =
      resp.body.size() > kMaxBodyInError ? resp.body.substr(0, kMaxBodyInError) + "..." : resp.body;
  return label.Scrub(NewClientFailure(ClientFailure::kRejected, resp.status, label.path(), body));
}

Reply APIClient::Call(const ContextPtr& ctx, const std::string& method, const std::string& endpoint,
                      const Params& params, const ResultTarget& result, const RetryPolicy& policy) {
  // endpoint is appended to apiUrl unchanged.
  return request(ctx, method, env_->apiUrl + endpoint, params, result, policy);
}

PageQueue APIClient::CallPaged(const ContextPtr& ctx, const std::string& method,
                               const std::string& endpoint, const Params& params,
                               const RetryPolicy& policy) {
  auto queue = std::make_shared<Chan<Page>>();
  // The task keeps the client alive through shared_from_this and holds copies of the arguments.
  // The queue is returned before any page is fetched.
  Go([self = shared_from_this(), ctx, method, url = env_->apiUrl + endpoint, params, policy,
      queue] { self->PaginatedRequest(ctx, method, url, params, policy, queue); });
  return queue;
}

Reply APIClient::Get(const ContextPtr& ctx, const std::string& endpoint,
                     const ResultTarget& result) {
  return Call(ctx, "GET", endpoint, std::nullopt, result, DefaultPolicy());
}

Reply APIClient::Post(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
                      const ResultTarget& result) {
  return Call(ctx, "POST", endpoint, params, result, DefaultPolicy());
}

Reply APIClient::Delete(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
                        const ResultTarget& result) {
  return Call(ctx, "DELETE", endpoint, params, result, DefaultPolicy());
}

PageQueue APIClient::PaginatedGet(const ContextPtr& ctx, const std::string& endpoint) {
  return CallPaged(ctx, "GET", endpoint, std::nullopt, DefaultPolicy());
}

PageQueue APIClient::PaginatedPost(const ContextPtr& ctx, const std::string& endpoint,
                                   const Params& params) {
  return CallPaged(ctx, "POST", endpoint, params, DefaultPolicy());
}

// shared_from_this requires this client to be owned by a shared_ptr, which the factories above
// ensure.
ClientPtr APIClient::WithMaxRetries(int maxRetries) {
  return std::make_shared<RetryLimitedClient>(shared_from_this(), maxRetries);
}

APIClient::RetryPolicy APIClient::DefaultPolicy() const {
  // Only the options' retry limit is set; renew keeps its default.
  return {.maxRetries = options_.maxRetries};
}

void APIClient::PaginatedRequest(const ContextPtr& ctx, const std::string& method, std::string url,
                                 const Params& params, const RetryPolicy& policy,
                                 const PageQueue& queue) {
  // Pages are fetched one after another on this task; each waits until the consumer took the
  // previous one. A cancelled context or a queue closed by the consumer ends the task. A next link
  // to a page already fetched, or more than kMaxPages pages, ends the listing with an error page.
  std::unordered_set<std::string> fetched;
  for (;;) {
    // insert fails for a URL already fetched. Example: with kMaxPages N, the (N+1)th distinct URL
    // makes the size N+1, so at most N pages are fetched.
    if (!fetched.insert(url).second || fetched.size() > kMaxPages) {
      const ClientFailure why =
          fetched.size() > kMaxPages ? ClientFailure::kPageLimit : ClientFailure::kRepeatedPage;
      queue->Send(*ctx, Page{NewClientFailure(why, 0, RequestPath(url)), ""});
      queue->Close();
      return;
    }
    std::string raw;
    // Checks that the body is JSON and keeps its text. Decoded never calls it for a blank body,
    // which leaves raw empty.
    ResultTarget keepRaw = [&raw](std::string_view body) -> Result<void> {
      auto parsed = json::Parse(body);
      if (!parsed) return Fail(parsed.error());
      raw.assign(body);
      return {};
    };
    Reply reply = request(ctx, method, url, params, keepRaw, policy);
    if (!reply) {
      queue->Send(*ctx, Page{reply.error(), ""});
      queue->Close();
      return;
    }
    if (raw.empty()) raw = "null";  // an empty answer holds no records
    // A false Send ends the listing without an error page.
    if (!queue->Send(*ctx, Page{std::nullopt, std::move(raw)})) {
      queue->Close();
      return;
    }
    const HeaderMap& headers = reply->headers;
    auto link = NewLink(HeaderValue(headers, "link"));
    // A missing link header, or one without a next link, is the normal end of the listing.
    if (!link || link->Next.empty()) {
      queue->Close();
      return;
    }
    // The next URL carries the access token's request: it must stay on the API's host.
    if (!link->Next.starts_with(env_->apiUrl + "/")) {
      queue->Send(*ctx,
                  Page{NewClientFailure(ClientFailure::kOffHostPage, 0, RequestPath(url)), ""});
      queue->Close();
      return;
    }
    // Waits before the next page when the answer's rate limit headers say that no request may be
    // made now.
    if (auto limit = NewRatelimit(headers); limit && !limit->CanRequest()) {
      Duration wait = limit->WaitTime();
      logger::WithContext(*ctx)->Printf("Ratelimit hit, waiting %s before next HTTP request\n",
                                        FormatDuration(wait).c_str());
      env_->clock->SleepFor(*ctx, wait);
    }
    url = std::move(link->Next);
  }
}

bool APIClient::IsRenewingAuthToken() const {
  MutexLock lock(renewMu_);
  return isRefreshingToken_;
}

// Only one renewal runs at a time. With sentToken, a stored token that already differs means
// another renewal finished after this request was sent, so none starts and the caller retries with
// the new token.
bool APIClient::StartRenewal(const std::string* sentToken) {
  MutexLock lock(renewMu_);
  if (isRefreshingToken_) return false;
  if (sentToken && env_->credentials->AccessToken() != *sentToken) return false;
  isRefreshingToken_ = true;
  return true;
}

void APIClient::RunRenewal(const ContextPtr& ctx) {
  // Read before the call, outside the lock.
  std::string refreshToken = env_->credentials->RefreshToken();
  client::PostFunc post = [this](const ContextPtr& c, const std::string& endpoint,
                                 const Params& params, const ResultTarget& result) {
    // The renewal's own requests retry without limit and never renew on a 401.
    return Call(c, "POST", endpoint, params, result, {.maxRetries = std::nullopt, .renew = false});
  };
  auto tokens = api::RefreshAuthTokens(ctx, refreshToken, post);
  {
    MutexLock lock(renewMu_);
    if (!tokens) {
      logger::WithContext(*ctx)->Printf("Failed renewing user credentials: %s",
                                        tokens.error().Message().c_str());
    }
    // A failed renewal clears the store: requests then fail with the expired-credentials error
    // until the host hands over new credentials.
    if (tokens) {
      // Stored under renewMu_ together with clearing the flag, so a waiter that sees the flag
      // cleared also sees the new credentials.
      env_->credentials->SetCredentials(std::move(tokens->AccessToken), std::move(tokens->RefreshToken));
    } else {
      env_->credentials->SetCredentials("", "");
    }
    isRefreshingToken_ = false;
  }
  // Waiters are woken after the lock is released.
  renewDone_.NotifyAll();
}

void APIClient::RenewAuthToken(const ContextPtr& ctx) {
  // Returns at once if a renewal is already running. Otherwise it renews on the caller's thread
  // and waits on nothing else.
  if (!StartRenewal(nullptr)) return;
  RunRenewal(RenewalContext(*ctx));
}

void APIClient::RenewAuthTokenAndWait(const ContextPtr& ctx, const std::string& sentToken) {
  // Only the request that starts the renewal logs it; the others just wait.
  if (StartRenewal(&sentToken)) {
    logger::WithContext(*ctx)->Println("[401] Renewing expired user credentials");
    // On a task of its own: the renewal serves every waiting request and must not end with the
    // context of the one that happened to start it.
    Go([self = shared_from_this(), rctx = RenewalContext(*ctx)] { self->RunRenewal(rctx); });
  }
  // Wakes the waiters when ctx is done so that the loop below can see it. Taking the lock keeps
  // this wake-up from falling between the check and Wait.
  ScopedAfterFunc wake(*ctx, [this] {
    MutexLock lock(renewMu_);
    renewDone_.NotifyAll();
  });
  // Returns when no renewal is running, and returns at once when StartRenewal found none to start.
  MutexLock lock(renewMu_);
  while (isRefreshingToken_ && !ctx->Done()) renewDone_.Wait(renewMu_);
}

}  // namespace tandrel::client
