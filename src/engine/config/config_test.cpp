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

}  // namespace
}  // namespace tandrel::config
