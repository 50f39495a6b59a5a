#include "engine/proxy/system_proxy_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tandrel::proxy {
namespace {

using namespace std::chrono_literals;

// A system configuration that hangs until released, then answers one http proxy.
class HangingSource : public ProxySource {
 public:
  std::vector<std::string> ProxiesFor(const std::string&) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.wait(lock, [this] { return released_; });
    return {"http://late.corp:3128"};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  int calls_ = 0;          // guarded by mu_
};

TEST(SystemProxyProviderTest, NoAnswerWithinTheTimeLimitMeansNoProxy) {
  auto source = std::make_shared<HangingSource>();
  // 100 ms in all instead of 50 seconds.
  auto provider = SystemProxyProvider::New(source, {25ms, 25ms, 25ms, 25ms});

  auto start = std::chrono::steady_clock::now();
  SystemProxies first = provider->Find("https://api.example.com/");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(first.https || first.socks || first.http);

  // While the source still hangs, lookups give up at once instead of each waiting the limit.
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    SystemProxies again = provider->Find("https://api.example.com/");
    EXPECT_FALSE(again.https || again.socks || again.http);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(source->Calls(), 1);

  // Once the source answers again, so does the provider.
  source->Release();
  std::optional<ProxyURL> answer;
  for (int i = 0; i < 200 && !answer; ++i) {
    answer = provider->Find("https://api.example.com/").http;
    if (!answer) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Address(), "http://late.corp:3128");
}

// libproxy, the product's source; with no desktop settings here it reads the environment.
TEST(SystemProxyProviderTest, LibproxyAnswersAreSortedByKind) {
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
  ::setenv("https_proxy", "http://alice:pw@env.corp:8080", 1);
  ::setenv("http_proxy", "socks5://socks.corp:1080", 1);
  auto provider = SystemProxyProvider::New(NewLibproxySource());
  SystemProxies https = provider->Find("https://api.example.com/");
  SystemProxies http = provider->Find("http://api.example.com/");
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");

  ASSERT_TRUE(https.http);
  EXPECT_EQ(https.http->Address(), "http://env.corp:8080");
  EXPECT_EQ(https.http->password, "pw");
  EXPECT_FALSE(https.https || https.socks);
  ASSERT_TRUE(http.socks);
  EXPECT_EQ(http.socks->Address(), "socks5://socks.corp:1080");
  EXPECT_FALSE(http.https || http.http);

  SystemProxies direct = SystemProxyProvider::New(NewLibproxySource())->Find("https://x.org/");
  EXPECT_FALSE(direct.https || direct.socks || direct.http);
}

}  // namespace
}  // namespace tandrel::proxy
