/*
 * Checks that ServiceURLsFor picks production, a named host or the TANDREL_API_URL override, and
 * that GetSocketServerURL builds its query with the keys in order and the token escaped.
 */
#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandrel::config {
namespace {

// Each test starts and ends with the variable unset, so neither the shell's value nor a value set
// inside a test's loop reaches another test.
class ServiceURLsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kApiUrlVariable); }
  void TearDown() override { ::unsetenv(kApiUrlVariable); }
};

TEST_F(ServiceURLsTest, ProductionIsTheDefault) {
  // Both the empty name and "prod" must map to the production host.
  for (const char* env : {"", "prod"}) {
    auto urls = ServiceURLsFor(env);
    EXPECT_EQ(urls.api, "https://api.tandrel.com") << env;
    EXPECT_EQ(urls.socket, "wss://api.tandrel.com") << env;
  }
}

TEST_F(ServiceURLsTest, NamedEnvironment) {
  auto urls = ServiceURLsFor("dev");
  EXPECT_EQ(urls.api, "https://api.dev.tandrel.com");
  EXPECT_EQ(urls.socket, "wss://api.dev.tandrel.com");
}

// The environment is always "dev" here, so a passing case shows that the variable wins over the
// name.
TEST_F(ServiceURLsTest, ApiUrlVariableOverridesTheHost) {
  const struct {
    const char* value;
    const char* api;
    const char* socket;
  } cases[] = {
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443", "wss://127.0.0.1:8443"},
      {"http://localhost:8080", "http://localhost:8080", "ws://localhost:8080"},
      {"127.0.0.1:8443//", "https://127.0.0.1:8443", "wss://127.0.0.1:8443"},
      {"https://emu.test/base", "https://emu.test/base", "wss://emu.test/base"},
  };
  for (const auto& c : cases) {
    ::setenv(kApiUrlVariable, c.value, 1);
    auto urls = ServiceURLsFor("dev");
    EXPECT_EQ(urls.api, c.api) << c.value;
    EXPECT_EQ(urls.socket, c.socket) << c.value;
  }
}

// An empty value is ignored, so the production host comes back.
TEST_F(ServiceURLsTest, EmptyApiUrlVariableIsIgnored) {
  ::setenv(kApiUrlVariable, "", 1);
  EXPECT_EQ(ServiceURLsFor("prod").api, "https://api.tandrel.com");
}

// The client ID "transfer/1.2.3" checks escaping outside the token, since "/" becomes "%2F".
TEST(SocketServerURLTest, QueryCarriesTheTokenAndClient) {
  const std::string base = "wss://api.tandrel.com/socket/websocket?";
  const struct {
    const char* token;
    const char* authorization;  // the query's Authorization value
  } cases[] = {
      {"Bearer abc.def-ghi_jkl", "Bearer%20abc.def-ghi_jkl"},
      {"abc", "abc"},                          // no scheme word: only escaped
      {"Bearer a+b/c=", "Bearer%20a%2Bb%2Fc%3D"},  // only the first "Bearer+" is replaced
      {"x Bearer y", "x+Bearer%20y"},
      {"", ""},
  };
  // In "Bearer a+b/c=" the token's own "+" escapes to "%2B", so only the space after "Bearer"
  // forms "Bearer+". The empty token leaves "Authorization=" with no value.
  for (const auto& c : cases) {
    EXPECT_EQ(GetSocketServerURL("wss://api.tandrel.com", "transfer/1.2.3", "3f2b", c.token),
              base + "Authorization=" + c.authorization +
                  "&connection_id=3f2b&tandrel_client=transfer%2F1.2.3&vsn=2.0.0")
        << c.token;
  }
}

}  // namespace
}  // namespace tandrel::config
