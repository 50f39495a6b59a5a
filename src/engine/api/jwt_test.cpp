/*
 * Checks decode and ShouldRefreshAuthToken against tokens built here: Base64URL encodes a JSON
 * payload, and TokenExpiringAt puts it between a fixed header part and a dummy signature. One test
 * runs malformed tokens through both functions. The other checks the six-minute refresh boundary
 * and the decoded times.
 */
#include "engine/api/jwt.h"

#include <gtest/gtest.h>

namespace tandrel::api::jwt {
namespace {

using namespace std::chrono_literals;

// URL-safe base64 without padding: each byte enters a bit accumulator and each full 6 bits become
// a letter, while leftover bits are shifted up with zero fill. Example: "a" (0x61) gives 24, then
// (0x610 & 63) = 16, so "YQ".
std::string Base64URL(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string TokenExpiringAt(SystemTime exp) {
  // Whole seconds only, because exp cannot carry a fraction; the tests therefore pass times on
  // second boundaries.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  return "Bearer eyJhbGciOiJIUzI1NiJ9." +
         Base64URL(R"({"exp":)" + std::to_string(secs) + R"(,"iat":1,"sub":"u"})") + ".sig";
}

TEST(JwtTest, DecodeFailures) {
  struct Case {
    std::string token, error;
  };
  // An empty expected prefix matches any message, so those cases only require the decode to fail.
  std::vector<Case> cases = {
      {"no-dots", "invalid JWT. Has only 1 of 2 parts"},
      {"a." + Base64URL(R"({"exp":1})") + "==.c", "failed decoding JWT string\n"},
      {"a.!!!.c", "failed decoding JWT string\n"},
      {"a." + Base64URL("not json") + ".c", ""},  // the JSON layer's error
      {"a." + Base64URL(R"({"exp":"soon"})") + ".c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = decode(c.token);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    EXPECT_FALSE(ShouldRefreshAuthToken(c.token));
  }
}

TEST(JwtTest, RefreshIsDueInsideSixMinutes) {
  SystemTime now = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_TRUE(ShouldRefreshAuthToken(TokenExpiringAt(now + 5min + 59s), now));
  // Exactly six minutes left is not less than six minutes, so no refresh is due.
  EXPECT_FALSE(ShouldRefreshAuthToken(TokenExpiringAt(now + 6min), now));
  EXPECT_TRUE(ShouldRefreshAuthToken(TokenExpiringAt(now - 1h), now));  // already expired
  auto claims = decode(TokenExpiringAt(now + 1h));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->ExpiresAt, now + 1h);
  EXPECT_EQ(claims->IssuedAt, std::chrono::system_clock::from_time_t(1));
  // A far-future expiry is kept inside the clock's range instead of overflowing.
  std::string far = "a." + Base64URL(R"({"exp":9223372036854775807})") + ".c";
  EXPECT_FALSE(ShouldRefreshAuthToken(far, now));
}

}  // namespace
}  // namespace tandrel::api::jwt
