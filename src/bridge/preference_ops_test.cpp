#include "bridge/preference_ops.h"

#include <gtest/gtest.h>

namespace tandrel::bridge {
namespace {

// Each case reads the log line that its Init wrote.
TEST(SetProxyFromPreferences, ChoosesTheModeAndNeverLogsThePassword) {
  struct Case {
    protocol::Preferences prefs;
    std::string logged;
  };
  auto prefs = [](std::string setting, std::string server, std::string user = "",
                  std::string password = "") {
    protocol::Preferences p;
    p.ProxySetting = std::move(setting);
    p.ProxyServer = std::move(server);
    p.ProxyUsername = std::move(user);
    p.ProxyPassword = std::move(password);
    return p;
  };
  const Case cases[] = {
      {prefs("auto", ""), "Auto-detecting proxy server"},
      {prefs("none", "http://proxy:3128"), "No proxy server"},
      {prefs("static", ""), "No proxy server"},
      {prefs("", "http://proxy:3128"), "No proxy server"},
      {prefs("static", "http://proxy:3128"), "Using proxy server: http://proxy:3128"},
      {prefs("static", "http://proxy:3128", "ann", "p@ss:w0rd"),
       "Using proxy server: http://ann:*********@proxy:3128"},
      // The credentials travel beside the address, so an address without a scheme keeps them.
      {prefs("static", "proxy:3128", "ann", "p@ss:w0rd"),
       "Using proxy server: http://ann:*********@proxy:3128"},
  };
  proxy::ProxyManager proxy;
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    SetProxyFromPreferences(proxy, c.prefs);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("w0rd"), std::string::npos) << log;
    EXPECT_EQ(log.find("%40"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tandrel::bridge
