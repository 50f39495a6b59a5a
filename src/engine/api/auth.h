// Token refresh: trades the refresh token for a new access token (and usually a new refresh
// token) through the API client's own Post, so that the request carries the client's headers.
//
// The refresh token travels in the request path; the client keeps it out of every log line and
// error text. Stateless: the renewal bookkeeping (one at a time, waiting requests) is the
// client's.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::api {

struct AuthTokens {
  std::string AccessToken;   // the whole "Authorization" value, scheme word included
  std::string RefreshToken;  // the refresh token to use next time
};

// The request path that applies `refreshToken` ("/v2/auth/refresh_tokens/<token>/apply"); bytes
// outside the URL-safe set are percent-encoded.
std::string RefreshTokensEndpoint(const std::string& refreshToken);

// Posts the refresh request (body null, no answer body expected). The new access token is the
// answer's "authorization" header; without one the result is the error "No token returned in the
// authorization header". The new refresh token is "x-refresh-token", or the one sent when the
// answer has none.
Result<AuthTokens> RefreshAuthTokens(const ContextPtr& ctx, const std::string& refreshToken,
                                     const client::PostFunc& post);

}  // namespace tandrel::api
