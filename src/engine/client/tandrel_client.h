// TandrelClient: the interface through which every part of the program talks to the service's API.
// Jobs and items hold one and hand it on; the one implementation is built at start-up. A test may
// stand in a fake.
//
// Requests go to the environment's API URL followed by the endpoint, an absolute path with its
// query
// ("/v2/assets/<id>?include=cover_asset"). The context carries cancellation and the values the
// client reads (the job ID for logging, review-link credentials).
//
// Parameters are the request's JSON body as text; an absent value is sent as the JSON null.
// The result target decodes a successful answer's body (one JSON value) into the caller's record
// and returns the decoding error; it is not called for an empty body. An absent (empty) target
// makes a body that holds a JSON value a decoding error.
//
// Each call returns a Reply: the service's answer, or the error when the call failed. Errors the
// client makes from an answer begin with the HTTP status in square brackets ("[403] Forbidden |
// /x") and carry their ClientFailure and the answer's status as their reason (client_failure.h);
// transport failures carry the HTTP layer's text and reason. Every operation may be called from
// any task at once.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "engine/client/http_response.h"
#include "engine/client/page.h"

namespace tandrel::client {

// JSON text of a request body; std::nullopt encodes as null.
using Params = std::optional<std::string>;

// `id` as one segment of an endpoint's path: every byte but letters, digits, "-", "_", "." and
// "~" percent-encoded, so an ID from outside can neither leave its segment nor add a query.
inline std::string PathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// Decodes a response body into the caller's record; fails with the decoding error.
using ResultTarget = std::function<Result<void>(std::string_view body)>;

// A result target that decodes the body into `out` with the JSON layer.
template <class T>
ResultTarget DecodeInto(T& out) {
  return [&out](std::string_view body) { return json::Decode(body, out); };
}

// The outcome of one API call; see the header comment.
using Reply = Result<HttpResponse>;

// The shape of Post: token renewal sends its request through the client's own Post.
using PostFunc = std::function<Reply(const ContextPtr& ctx, const std::string& endpoint,
                                     const Params& params, const ResultTarget& result)>;

class TandrelClient;
using ClientPtr = std::shared_ptr<TandrelClient>;

class TandrelClient {
 public:
  virtual ~TandrelClient() = default;

  virtual Reply Delete(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
                       const ResultTarget& result) = 0;
  virtual Reply Get(const ContextPtr& ctx, const std::string& endpoint,
                    const ResultTarget& result) = 0;
  // The extra headers given at construction, set on every request.
  virtual const std::map<std::string, std::string>& Headers() const = 0;
  // Start fetching a listing page by page and return the queue at once; the client closes it
  // after the last page. A consumer that stops early cancels `ctx` or closes the queue; either
  // ends the page task.
  virtual PageQueue PaginatedGet(const ContextPtr& ctx, const std::string& endpoint) = 0;
  virtual PageQueue PaginatedPost(const ContextPtr& ctx, const std::string& endpoint,
                                  const Params& params) = 0;
  virtual Reply Post(const ContextPtr& ctx, const std::string& endpoint, const Params& params,
                     const ResultTarget& result) = 0;
  // Renews the access token, once for every request waiting on an expired one.
  virtual void RenewAuthToken(const ContextPtr& ctx) = 0;
  // A view of this client whose requests retry at most `maxRetries` times; everything else is
  // this client's.
  virtual ClientPtr WithMaxRetries(int maxRetries) = 0;
};

}  // namespace tandrel::client
