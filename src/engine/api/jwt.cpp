/*
 * Reads the expiry and issue times from a JWT's payload without checking its signature, and
 * decides whether the token is close enough to expiry to renew. decode splits the token at its
 * dots and base64url-decodes the second part. It then decodes that JSON into RawClaims and clamps
 * both times. ShouldRefreshAuthToken compares the expiry with the time it is given.
 */
#include "engine/api/jwt.h"

#include <algorithm>
#include <vector>

#include "common/json.h"

namespace tandrel::api::jwt {

namespace {

// "exp" and "iat" as the token carries them.
struct RawClaims {
  int64_t exp = 0;
  int64_t iat = 0;

  template <class V>
  void JsonFields(V& v) {
    v("exp", exp);
    v("iat", iat);
  }
};

// Seconds since the epoch as a time, kept inside the clock's range (a hostile "exp" must not
// overflow the conversion).
SystemTime FromUnixSeconds(int64_t s) {
  constexpr int64_t kLimit = 9'000'000'000;  // about the year 2255
  s = std::clamp<int64_t>(s, -kLimit, kLimit);
  return SystemTime(std::chrono::seconds(s));
}

// '=' maps to -1, so padded input is rejected.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Base64URLValue(text[i]);
    if (v < 0) return Fail(Sprintf("illegal base64 data at input byte %zu", i));
    // Each character adds 6 bits, and a byte is emitted whenever 8 are ready. For example, "AAA"
    // gives 18 bits: two bytes, with 2 leftover bits discarded.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single character left over holds no whole byte.
  if (text.size() % 4 == 1) {
    return Fail(Sprintf("illegal base64 data at input byte %zu", text.size() - 1));
  }
  return out;
}

Result<Claims> decode(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // Length npos takes the rest of the token, so a token without a dot yields one part and fails
    // with "Has only 1 of 2 parts".
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) {
    return Fail(Sprintf("invalid JWT. Has only %d of 2 parts", static_cast<int>(parts.size())));
  }
  auto payload = DecodeBase64URL(parts[1]);
  if (!payload) return Fail("failed decoding JWT string\n" + payload.error().Message());
  RawClaims raw;
  if (auto r = json::Decode(*payload, raw); !r) return Fail(r.error());
  return Claims{FromUnixSeconds(raw.exp), FromUnixSeconds(raw.iat)};
}

bool ShouldRefreshAuthToken(std::string_view token, SystemTime now) {
  auto claims = decode(token);
  // A token that cannot be decoded never triggers a refresh.
  if (!claims) return false;
  // Tokens that have already expired give a negative difference and are also refreshed.
  return claims->ExpiresAt - now < std::chrono::minutes(6);
}

}  // namespace tandrel::api::jwt
