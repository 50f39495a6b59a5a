// APIClient: the one implementation of TandrelClient, the gateway to the service's REST and
// GraphQL API (object storage never goes through it).
//
// Every request carries, in this order: "x-password" and "x-review-link-id" when the context holds
// ReviewLinkHeaders with an ID, "Authorization" (the stored access token as it is), "Accept",
// "Content-Type" ("application/json;charset=UTF-8"), "user-agent" ("tandrel-<client ID>"),
// "x-connection-id" (one version-4 UUID per client), "x-tandrel-client", then the extra headers
// of the settings. The body is the JSON parameters, or null.
//
// Answers by status: 200-399 decode into the result target; 401 renews the access token (one
// renewal for every request waiting, see below) and retries, or fails without
// a refresh token; 403 and other statuses below 500 (and 501) fail with the answer; 429 and the
// other 5xx are retried with ExponentialBackoffDelay, as are transport failures except the final
// ones (redirect limit, unsupported scheme, unknown certificate authority). Without a retry limit
// (ClientOptions::maxRetries, or a view made by WithMaxRetries) a request ends only with success,
// a final answer, or its context; with one, after that many retries. An error made from an answer
// carries its ClientFailure and HTTP status (client_failure.h). Every wait gives up when the
// context ends.
//
// Paged listings: one page task per listing fetches the pages one after another and hands each
// through the unbuffered page queue, following the "link" header's next URL and pausing for the
// rate-limit wait. The task ends when the listing ends, its context ends or the consumer closes
// the queue. A next link off the API's host, to a page already fetched, or beyond kMaxPages ends
// the listing with an error page, so a misbehaving service can neither loop nor end a listing
// unnoticed.
//
// Redirects are followed by the client itself, only on the API's own origin (never from https to
// http, never to another host): the credentials stay with the service. Every call has the stall
// timer from its start, so an answer that stops midway ends the attempt.
//
// Token renewal: RenewAuthToken runs at most one renewal at a time for the whole client; requests
// that met a 401 wait for it (on a condition, not by polling) and then retry with the new token.
// A 401 for a token that a finished renewal has already replaced retries without a new renewal.
// The refresh request itself never starts or waits for a renewal.
//
// Secrets: texts that name a request (errors, log lines) show its path without query, and the
// refresh token of the renewal path as "<redacted>"; tokens and passwords are never logged.
//
// All operations may be called from any task at once. Locks: renewMu_ guards isRefreshingToken_;
// it is taken before the credential store's lock, never after.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/mutex.h"
#include "engine/client/tandrel_client.h"
#include "engine/env/env.h"
#include "engine/httputils/http_client.h"

namespace tandrel::client {

// Extra headers set on every request after the standard ones.
using TandrelClientSettings = std::map<std::string, std::string>;

// 2 to the power of `retryCount` whole seconds, at most 120 s: 1, 2, 4, ... 64, 120, 120, ...
Duration ExponentialBackoffDelay(int retryCount);

// The waits of the client, with the product's values. Every wait is taken on the environment's
// clock (tests give it one that records them).
struct ClientTiming {
  std::function<Duration(int retryCount)> backoff = ExponentialBackoffDelay;
  Duration afterRenewal = std::chrono::seconds(3);  // before a 401 is retried
};

// Most pages one listing fetches; a listing longer than this ends with an error page.
inline constexpr size_t kMaxPages = 100000;

struct ClientOptions {
  ClientTiming timing;
  // Retries per request; none retries until success, a final answer or the context's end.
  std::optional<int> maxRetries;
  // Answers longer than this fail at once (no retry mends them).
  size_t maxBody = httputils::HTTPClient::kDefaultMaxBody;
};

class RequestLabel;

class APIClient final : public TandrelClient,
                            public std::enable_shared_from_this<APIClient> {
 public:
  // Requests go to env->apiUrl with env->clientID and the tokens of env->credentials; every
  // wait is taken on env->clock.
  APIClient(EnvPtr env, httputils::HTTPClientPtr client, TandrelClientSettings settings,
                ClientOptions options);

  Reply Delete(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
               const ResultTarget& result) override;
  Reply Get(const ContextPtr& ctx, const std::string& endpoint,
            const ResultTarget& result) override;
  const std::map<std::string, std::string>& Headers() const override { return headers_; }
  PageQueue PaginatedGet(const ContextPtr& ctx, const std::string& endpoint) override;
  PageQueue PaginatedPost(const ContextPtr& ctx, const std::string& endpoint,
                          const Params& params) override;
  Reply Post(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
             const ResultTarget& result) override;
  // Runs one renewal unless one is running (then returns at once).
  void RenewAuthToken(const ContextPtr& ctx) override;
  ClientPtr WithMaxRetries(int maxRetries) override;

  // The x-connection-id of every request.
  const std::string& session() const { return session_; }
  bool IsRenewingAuthToken() const;

 private:
  friend class RetryLimitedClient;

  // How one request may be repeated.
  struct RetryPolicy {
    std::optional<int> maxRetries;  // none: until success, a final answer or the context's end
    bool renew = true;              // false for the refresh request itself: a 401 is final
  };
  RetryPolicy DefaultPolicy() const;

  // A request to `endpoint` of the API, or a listing from it, under `policy`.
  Reply Call(const ContextPtr& ctx, const std::string& method, const std::string& endpoint,
             const Params& params, const ResultTarget& result, const RetryPolicy& policy);
  PageQueue CallPaged(const ContextPtr& ctx, const std::string& method, const std::string& endpoint,
                      const Params& params, const RetryPolicy& policy);

  // One request until success, a final answer or the end of its context: attempts, redirects
  // followed, renewals after a 401 and back-offs after transient failures.
  Reply request(const ContextPtr& ctx, const std::string& method, const std::string& url,
                const Params& params, const ResultTarget& result, const RetryPolicy& policy);
  // The HTTP request of one attempt: the client's headers, the parameters as body, the stall
  // timer on and redirects left to the caller.
  httputils::Request NewRequest(const ContextPtr& ctx, const std::string& method,
                                const std::string& url, const Params& params,
                                const std::string& accessToken) const;
  // Sends one attempt and collects its answer; an answer longer than maxBody is kTooLarge.
  Reply Exchange(const httputils::Request& req, const RequestLabel& label) const;
  // Whether a failed attempt is tried again: not for the client's own failures, final transport
  // failures, an ended context or a spent retry limit.
  bool MayRetryAfter(const Context& ctx, const Error& err, int retry,
                     const RetryPolicy& policy) const;
  static bool RetriesLeft(const RetryPolicy& policy, int retry);
  // Waits the back-off of retry number `retry` on the environment's clock.
  void Backoff(const Context& ctx, int retry) const;
  // Where a redirect answer sends the request: only the API's own origin, and at most
  // kMaxRedirects times.
  static Result<std::string> RedirectTarget(const std::string& from, const HttpResponse& resp,
                                            int redirects, const RequestLabel& label);
  // A success: its body, if any, decoded into the caller's record.
  static Reply Decoded(HttpResponse resp, const ResultTarget& result, const RequestLabel& label);
  // A 401: renews the access token and waits before the retry, or fails when no renewal can
  // help (no refresh token, or the refresh request itself refused).
  Result<void> RenewAfter401(const ContextPtr& ctx, const std::string& sentToken,
                             const RetryPolicy& policy, const RequestLabel& label);
  // The error of a final answer: 403, or another 4xx or 501 with the start of its body.
  static Error Rejection(const HttpResponse& resp, const RequestLabel& label);

  void SetHeader(const Context& ctx, httputils::Request& req, const std::string& accessToken) const;
  void PaginatedRequest(const ContextPtr& ctx, const std::string& method, std::string url,
                        const Params& params, const RetryPolicy& policy, const PageQueue& queue);
  // Test-and-set of the renewal flag; with `sentToken`, also false when the stored token is no
  // longer the one the failed request sent (a renewal has replaced it).
  bool StartRenewal(const std::string* sentToken);
  void RunRenewal(const ContextPtr& ctx);
  // Starts a renewal when none runs and the token is still the one sent, then waits until no
  // renewal runs.
  void RenewAuthTokenAndWait(const ContextPtr& ctx, const std::string& sentToken);

  const EnvPtr env_;
  const httputils::HTTPClientPtr client_;
  const std::string session_;
  const TandrelClientSettings headers_;
  const ClientOptions options_;

  // Comes before the credentials store's lock, a context's and the job log's.
  mutable Mutex renewMu_;
  CondVar renewDone_;
  bool isRefreshingToken_ GUARDED_BY(renewMu_) = false;
};

// The engine's client: requests through the environment's API HTTP client.
std::shared_ptr<APIClient> NewTandrelClient(EnvPtr env, TandrelClientSettings settings,
                                                ClientOptions options = {});
// A client on a given HTTP client (tests).
std::shared_ptr<APIClient> CreateTandrelClientWithClient(EnvPtr env,
                                                             httputils::HTTPClientPtr client,
                                                             TandrelClientSettings settings,
                                                             ClientOptions options = {});

// The path of `url` for texts: no scheme, host or query, and the refresh token of the renewal
// path replaced by "<redacted>".
std::string RequestPath(std::string_view url);

}  // namespace tandrel::client
