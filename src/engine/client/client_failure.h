// ClientFailure: why the API client failed a request or a listing that the service answered,
// with the one table of the texts its errors carry.
//
// Every error the client makes itself carries one typed reason: its ClientFailure together with
// the HTTP status of the answer it was made from (0 for none), so callers decide by kind
// (ClientFailureOf) or by status (HttpStatusOf), never by the error's text. Errors without an
// answer (transport failures, an ended context) keep their own layer's reason instead.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace tandrel::client {

enum class ClientFailure {
  kRejected = 1,        // a 4xx (other than 401 and 403) or 501 answer, with its body
  kForbidden,           // a 403 answer
  kCredentialsExpired,  // a 401 answer and no refresh token to renew the access token with
  kRefreshRefused,      // a 401 answer to the refresh request itself
  kGaveUp,              // a 429 or 5xx answer after the last retry
  kTooLarge,            // an answer longer than the client takes
  kUndecodable,         // a success whose body did not decode
  kOffOriginRedirect,   // a redirect to another origin
  kGraphQL,             // an answer that carries GraphQL errors
  kPageLimit,           // a listing longer than kMaxPages
  kRepeatedPage,        // a next page's URL naming a page already fetched
  kOffHostPage,         // a next page's URL off the API's host
};

// The error of `failure` for the answer of `status` (0: none) to the request of `path`;
// `detail` fills the text's variable part (the body, the retries, the limit, the cause).
Error NewClientFailure(ClientFailure failure, int status, std::string_view path,
                       std::string_view detail = {});

// The client failure `err` records, if it is one.
std::optional<ClientFailure> ClientFailureOf(const Error& err);

// The status of the answer `err` was made from; 0 when it came from no answer.
int HttpStatusOf(const Error& err);

// True for an answer that waiting cannot change: a 4xx other than 408 (the request timed out)
// and 429 (the rate limit).
bool IsPermanentStatus(int status);

}  // namespace tandrel::client
