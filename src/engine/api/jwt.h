// JWT claims of an access token: enough to tell when the token expires, so that a renewal can
// start before the service refuses it. The signature is not checked; only "exp" and "iat" are
// read. Stateless and thread-safe. Nothing here logs: a token is a secret.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/format.h"

namespace tandrel::api::jwt {

struct Claims {
  SystemTime ExpiresAt{};  // "exp", whole seconds since the Unix epoch in the token
  SystemTime IssuedAt{};   // "iat"
};

// Reads the claims of `token`, which may carry its scheme word ("Bearer <jwt>"): the second
// "."-separated part, URL-safe base64 without padding, holding a JSON object. Errors:
// "invalid JWT. Has only %d of 2 parts", "failed decoding JWT string\n<cause>", or the JSON error.
Result<Claims> decode(std::string_view token);

// True when `token` decodes and expires in less than 6 minutes from `now` (also when it has
// expired already); false for a token that does not decode.
bool ShouldRefreshAuthToken(std::string_view token,
                            SystemTime now = std::chrono::system_clock::now());

// URL-safe base64 without padding (RFC 4648 section 5); "=" is refused.
Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace tandrel::api::jwt
