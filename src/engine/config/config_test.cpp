#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandrel::config {
namespace {

class SetEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kApiUrlVariable); }
  void TearDown() override {
    ::unsetenv(kApiUrlVariable);
    SetEnvironment("");
  }
};

TEST_F(SetEnvironmentTest, ProductionIsTheDefault) {
  EXPECT_EQ(ApiHostUrl, "https://api.tandrel.com");
  EXPECT_EQ(socketHostUrl, "wss://api.tandrel.com");
  for (const char* env : {"", "prod"}) {
    SetEnvironment("dev");
    SetEnvironment(env);
    EXPECT_EQ(ApiHostUrl, "https://api.tandrel.com") << env;
    EXPECT_EQ(socketHostUrl, "wss://api.tandrel.com") << env;
  }
}

TEST_F(SetEnvironmentTest, NamedEnvironment) {
  SetEnvironment("dev");
  EXPECT_EQ(ApiHostUrl, "https://api.dev.tandrel.com");
  EXPECT_EQ(socketHostUrl, "wss://api.dev.tandrel.com");
}

TEST_F(SetEnvironmentTest, ApiUrlVariableOverridesTheHost) {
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
    SetEnvironment("dev");
    EXPECT_EQ(ApiHostUrl, c.api) << c.value;
    EXPECT_EQ(socketHostUrl, c.socket) << c.value;
  }
}

TEST_F(SetEnvironmentTest, EmptyApiUrlVariableIsIgnored) {
  ::setenv(kApiUrlVariable, "", 1);
  SetEnvironment("prod");
  EXPECT_EQ(ApiHostUrl, "https://api.tandrel.com");
}

TEST_F(SetEnvironmentTest, SocketServerURL) {
  SetEnvironment("");
  TandrelClientID = "transfer/1.2.3";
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
  for (const auto& c : cases) {
    EXPECT_EQ(GetSocketServerURL("3f2b", c.token),
              base + "Authorization=" + c.authorization +
                  "&connection_id=3f2b&tandrel_client=transfer%2F1.2.3&vsn=2.0.0")
        << c.token;
  }
  TandrelClientID.clear();
}

}  // namespace
}  // namespace tandrel::config
