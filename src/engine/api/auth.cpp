/*
 * Builds the path of the token refresh request and turns the headers of the answer into a new
 * token pair.
 */
#include "engine/api/auth.h"

#include "common/format.h"

namespace tandrel::api {

std::string RefreshTokensEndpoint(const std::string& refreshToken) {
  std::string escaped;
  // Reading bytes as unsigned char keeps the hex form at two digits for high bytes. For example,
  // '+' becomes %2B and a space becomes %20.
  for (unsigned char c : refreshToken) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (safe) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += Sprintf("%%%02X", c);
    }
  }
  return Sprintf("%s/refresh_tokens/%s/apply", "/v2/auth", escaped.c_str());
}

Result<AuthTokens> RefreshAuthTokens(const ContextPtr& ctx, const std::string& refreshToken,
                                     const client::PostFunc& post) {
  client::Reply reply = post(ctx, RefreshTokensEndpoint(refreshToken), std::nullopt, nullptr);
  if (!reply) return Fail(reply.error());
  const client::HeaderMap& headers = reply->headers;
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  // A header that is absent yields an empty string.
  AuthTokens tokens{header("authorization"), header("x-refresh-token")};
  if (tokens.AccessToken.empty()) return Fail("No token returned in the authorization header");
  // When the answer has no refresh token, the one just sent is kept for the next renewal.
  if (tokens.RefreshToken.empty()) tokens.RefreshToken = refreshToken;
  return tokens;
}

}  // namespace tandrel::api
