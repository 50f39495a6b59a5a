#include "engine/proxy/proxy_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::proxy {
namespace {

// A system configuration that answers the same list for every URL and records what it was asked.
class ListSource : public ProxySource {
 public:
  explicit ListSource(std::vector<std::string> answer) : answer_(std::move(answer)) {}
  std::vector<std::string> ProxiesFor(const std::string& url) override {
    asked = url;
    return answer_;
  }
  std::string asked;  // written by the provider's task, read after its answer

 private:
  std::vector<std::string> answer_;
};

std::string Address(const std::optional<ProxyURL>& p) { return p ? p->Address() : ""; }

ProxyURL Fixed(std::string host) {
  ProxyURL p;
  p.scheme = "http";
  p.host = std::move(host);
  p.port = 3128;
  return p;
}

TEST(ProxyManagerTest, AutoDetectionPrefersHttpsThenSocksThenHttp) {
  struct Case {
    std::vector<std::string> answer;
    std::string want;
  };
  const Case cases[] = {
      {{"direct://"}, ""},
      {{}, ""},
      {{"http://web.corp:3128", "socks5://socks.corp:1080"}, "socks5://socks.corp:1080"},
      {{"http://web.corp:3128", "socks5://socks.corp:1080", "https://tls.corp:8443"},
       "https://tls.corp:8443"},
      {{"http://web.corp:3128", "http://second.corp:3128", "direct://"}, "http://web.corp:3128"},
      {{"direct://", "http://web.corp:3128"}, "http://web.corp:3128"},
      {{"socks://socks.corp"}, "socks5://socks.corp:1080"},
      {{"socks4://old.corp:1081", "socks5://new.corp:1080"}, "socks4://old.corp:1081"},
      {{"ftp://files.corp:21", "not a proxy", "http://web.corp:3128"}, "http://web.corp:3128"},
  };
  for (const Case& c : cases) {
    for (const char* url : {"https://api.example.com/v2/me", "http://cdn.example.com/a"}) {
      SCOPED_TRACE(testing::PrintToString(c.answer) + " for " + url);
      auto source = std::make_shared<ListSource>(c.answer);
      ProxyManager m;
      m.AutoDetectProxy(SystemProxyProvider::New(source));
      EXPECT_EQ(Address(m.FindProxyFunc()(url)), c.want);
      EXPECT_EQ(source->asked, url);
    }
  }
}

TEST(ProxyManagerTest, ModesReplaceEachOther) {
  ProxyManager m;
  EXPECT_EQ(Address(m.FindProxyFunc()("https://a.example.com/")), "");

  m.SetStaticProxyURL(Fixed("one.corp"));
  FindProxy before = m.FindProxyFunc();
  m.SetStaticProxyURL(Fixed("two.corp"));
  EXPECT_EQ(Address(m.FindProxyFunc()("https://a.example.com/")), "http://two.corp:3128");
  // A selection taken earlier (a connection being opened) keeps what it was.
  EXPECT_EQ(Address(before("https://a.example.com/")), "http://one.corp:3128");

  m.AutoDetectProxy(SystemProxyProvider::New(
      std::make_shared<ListSource>(std::vector<std::string>{"http://auto.corp:8080"})));
  EXPECT_EQ(Address(m.FindProxyFunc()("https://a.example.com/")), "http://auto.corp:8080");
  EXPECT_EQ(Address(m.ProxyServerURL()), "http://two.corp:3128");  // kept by the automatic mode

  m.SetNoProxyServer();
  EXPECT_EQ(Address(m.FindProxyFunc()("https://a.example.com/")), "");
  EXPECT_FALSE(m.ProxyServerURL());
}

// Requests ask while the host changes the mode; each answer is one of the modes' answers.
TEST(ProxyManagerTest, ModeChangesWhileRequestsAsk) {
  ProxyManager m;
  auto provider = SystemProxyProvider::New(
      std::make_shared<ListSource>(std::vector<std::string>{"http://auto.corp:8080"}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  std::atomic<int> unexpected{0};
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop) {
        std::string got = Address(m.FindProxyFunc()("https://a.example.com/"));
        if (got != "" && got != "http://fixed.corp:3128" && got != "http://auto.corp:8080") {
          ++unexpected;
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    m.SetStaticProxyURL(Fixed("fixed.corp"));
    m.AutoDetectProxy(provider);
    m.SetNoProxyServer();
  }
  stop = true;
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace tandrel::proxy
