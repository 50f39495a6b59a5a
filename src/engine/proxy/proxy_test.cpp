#include "engine/proxy/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel::proxy {
namespace {

// Sends standard error, where the process log goes, to a temporary file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }
  // The lines written so far, without the date and time prefix ("2006/01/02 15:04:05 ").
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    return lines;
  }

 private:
  FILE* file_;
  int saved_;
};

constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};

// Starts each test in the mode without a proxy server and an environment without proxy
// variables; restores both afterwards.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    CapturedStderr quiet;
    Init(manager_, "");
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    CapturedStderr quiet;
    Init(manager_, "");
  }

  // "scheme://host:port" of the chosen proxy, "" for none, "error: ..." for an error.
  std::string Choice(std::string_view url) {
    Result<std::optional<ProxyURL>> proxy = FindProxyForURL(manager_, url);
    if (!proxy) return "error: " + proxy.error().Message();
    return *proxy ? (*proxy)->Address() : "";
  }

  ProxyManager manager_;

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ProxyTest, InitSelectsModeAndLogsOneLine) {
  struct Case {
    std::string input;
    std::string logLine;
    std::string proxyForHttps;  // what https://api.example.com/ gets afterwards
  };
  const Case cases[] = {
      {"http://proxy.example.com:3128", "Using proxy server: http://proxy.example.com:3128",
       "http://proxy.example.com:3128"},
      {" \t ", "No proxy server", ""},
      {"socks5://10.0.0.7", "Using proxy server: socks5://10.0.0.7:1080", "socks5://10.0.0.7:1080"},
      {"", "No proxy server", ""},
      // A bare address is an http proxy.
      {"proxy.example.com:8080", "Using proxy server: http://proxy.example.com:8080",
       "http://proxy.example.com:8080"},
      {"https://[2001:db8::1]:8443/", "Using proxy server: https://[2001:db8::1]:8443",
       "https://[2001:db8::1]:8443"},
      // Only the exact word selects automatic detection; anything else is a server address.
      {"Auto", "Using proxy server: http://Auto:80", "http://Auto:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    CapturedStderr log;
    Init(manager_, c.input);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logLine});
    EXPECT_EQ(Choice("https://api.example.com/"), c.proxyForHttps);
  }
}

TEST_F(ProxyTest, TextThatIsNoProxyURLLogsTheReasonAndKeepsTheMode) {
  {
    CapturedStderr quiet;
    Init(manager_, "http://proxy.example.com:3128");
  }
  for (const char* bad : {"http://[bad", "ftp://proxy.example.com:21", "http://proxy:99999",
                          "http://proxy:31ab", "http://:3128", "socks5:"}) {
    SCOPED_TRACE(bad);
    CapturedStderr log;
    Init(manager_, bad);
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("invalid proxy URL: ")) << lines[0];
    EXPECT_EQ(Choice("https://api.example.com/"), "http://proxy.example.com:3128");
  }
}

TEST_F(ProxyTest, PasswordShowsAsOneStarPerByteAndNowhereElse) {
  struct Case {
    std::string escaped;   // as written in the URL
    std::string password;  // decoded
    std::string stars;
  };
  const Case cases[] = {
      {"p%40ss%3Aw0rd", "p@ss:w0rd", "*********"},        // nine characters with "@" and ":"
      {"p%C3%A4sswort", "p\xC3\xA4sswort", "*********"},  // eight characters, nine bytes
      {"", "", ""},                                       // present but empty
  };
  std::string logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string input = "http://alice:" + c.escaped + "@proxy.example.com:3128";
    CapturedStderr log;
    Init(manager_, input);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Using proxy server: http://alice:" + c.stars +
                                                    "@proxy.example.com:3128"});
    logged += log.Text();

    Result<std::optional<ProxyURL>> proxy = FindProxyForURL(manager_, "https://api.example.com/");
    ASSERT_TRUE(proxy && *proxy);
    EXPECT_EQ((*proxy)->username, "alice");
    EXPECT_EQ((*proxy)->password, c.password);
    EXPECT_EQ((*proxy)->Address(), "http://proxy.example.com:3128");
    std::ostringstream printed;
    printed << **proxy;
    EXPECT_EQ(printed.str(), "http://alice:" + c.stars + "@proxy.example.com:3128");
  }
  for (const char* form : {"p@ss:w0rd", "p%40ss%3Aw0rd", "p%40ss%3aw0rd", "w0rd",
                           "cEBzczp3MHJk",             // base64 of the password
                           "YWxpY2U6cEBzczp3MHJk"}) {  // base64 of "alice:p@ss:w0rd"
    EXPECT_EQ(logged.find(form), std::string::npos) << form;
  }
}

TEST_F(ProxyTest, ErrorTextsNeverQuoteThePassword) {
  // Each input fails to parse; the password is "s3cr3tpw" or begins with "s3cr".
  for (const char* input : {"http://alice:s3cr3tpw@proxy:99999", "http://alice:s3cr/etpw@proxy",
                            "http://alice:s3cr3tpw@:3128", "http://alice:s3cr3tpw@[::1"}) {
    SCOPED_TRACE(input);
    CapturedStderr log;
    Init(manager_, input);
    EXPECT_EQ(log.Text().find("s3cr"), std::string::npos) << log.Text();

    ::setenv("HTTPS_PROXY", input, 1);
    std::string choice = Choice("https://api.example.com/");
    EXPECT_TRUE(choice.starts_with("error: HTTPS_PROXY: ")) << choice;
    EXPECT_EQ(choice.find("s3cr"), std::string::npos) << choice;
  }
}

TEST_F(ProxyTest, EnvironmentApplies) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // as Choice() gives it
  };
  const std::string https = "http://secure.corp:8080";
  const std::map<std::string, std::string> httpsProxy{{"HTTPS_PROXY", https}};
  auto withNoProxy = [&](std::string noProxy) {
    auto env = httpsProxy;
    env["NO_PROXY"] = std::move(noProxy);
    return env;
  };
  const Case cases[] = {
      // Which variable, and its case.
      {httpsProxy, "https://api.example.com/v2", https},
      {httpsProxy, "wss://socket.example.com/socket", https},
      {httpsProxy, "http://api.example.com/", ""},
      {{{"HTTP_PROXY", "http://plain.corp:3128"}},
       "http://api.example.com/",
       "http://plain.corp:3128"},
      {{{"HTTP_PROXY", "http://plain.corp:3128"}}, "https://api.example.com/", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "https://api.example.com/",
       "http://upper:1"},
      {{{"https_proxy", "http://lower:2"}}, "https://api.example.com/", "http://lower:2"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       "https://api.example.com/",
       "http://lower:2"},
      {{{"http_proxy", "http://lower:2"}}, "http://api.example.com/", "http://lower:2"},
      {{{"HTTPS_PROXY", "secure.corp:8080"}}, "https://api.example.com/", https},
      {{{"HTTPS_PROXY", "socks5h://socks.corp"}},
       "https://api.example.com/",
       "socks5h://socks.corp:1080"},
      {httpsProxy, "ftp://files.example.com/", ""},

      // The local machine goes direct.
      {httpsProxy, "https://localhost:8443/", ""},
      {httpsProxy, "https://LOCALHOST/", ""},
      {httpsProxy, "https://emulator.localhost/", ""},
      {httpsProxy, "https://127.0.0.1:8443/", ""},
      {httpsProxy, "https://127.9.9.9/", ""},
      {httpsProxy, "https://[::1]:8443/", ""},
      {httpsProxy, "https://[::ffff:127.0.0.1]/", ""},
      {httpsProxy, "https://128.0.0.1/", https},
      {httpsProxy, "https://localhost.example.com/", https},

      // NO_PROXY.
      {withNoProxy("example.com"), "https://example.com/", ""},
      {withNoProxy("example.com"), "https://api.example.com/", ""},
      {withNoProxy("example.com"), "https://notexample.com/", https},
      {withNoProxy(".example.com"), "https://example.com/", ""},
      {withNoProxy(".example.com"), "https://a.b.example.com/", ""},
      {withNoProxy("*.example.com"), "https://api.example.com/", ""},
      {withNoProxy("*"), "https://anything.net/", ""},
      {withNoProxy(" other.org , EXAMPLE.com "), "https://api.example.com/", ""},
      {withNoProxy("example.com:8443"), "https://example.com:8443/", ""},
      {withNoProxy("example.com:8443"), "https://example.com/", https},
      {withNoProxy("example.com:443"), "https://example.com/", ""},
      {withNoProxy("10.0.0.0/8"), "https://10.20.30.40/", ""},
      {withNoProxy("10.0.0.0/8"), "https://11.0.0.1/", https},
      {withNoProxy("192.168.1.5"), "https://192.168.1.5/", ""},
      {withNoProxy("2001:db8::/32"), "https://[2001:db8::7]/", ""},
      {withNoProxy("[2001:db8::7]:443"), "https://[2001:db8::7]/", ""},
      {withNoProxy("2001:db8::7"), "https://[2001:db8::8]/", https},
      {withNoProxy("api.example.com"), "https://example.com/", https},
      {withNoProxy("*.example.com"), "https://10.0.0.1/", https},
      {{{"HTTPS_PROXY", https}, {"no_proxy", "example.com"}}, "https://example.com/", ""},

      // A malformed variable is the request's error, unless the host goes direct anyway.
      {{{"HTTPS_PROXY", "http://[bad"}},
       "https://api.example.com/",
       "error: HTTPS_PROXY: invalid proxy URL: "},
      {{{"HTTP_PROXY", "gopher://old.corp:70"}},
       "http://api.example.com/",
       "error: HTTP_PROXY: invalid proxy URL: unsupported scheme \"gopher\""},
      {{{"https_proxy", "http://proxy:0"}},
       "https://api.example.com/",
       "error: https_proxy: invalid proxy URL: invalid port"},
      {{{"HTTPS_PROXY", "http://[bad"}}, "https://localhost/", ""},
      {httpsProxy, "not a url", "error: invalid request URL: "},
      {httpsProxy, "https://api.example.com:44x/", "error: invalid request URL: invalid port"},
  };
  for (const Case& c : cases) {
    std::string env;
    for (const auto& [name, value] : c.env) env += name + "=" + value + " ";
    SCOPED_TRACE(env + c.url);
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    std::string got = Choice(c.url);
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(ProxyTest, ModeProxyComesBeforeTheEnvironment) {
  ::setenv("HTTPS_PROXY", "http://env.corp:8080", 1);
  ::setenv("NO_PROXY", "example.com", 1);
  CapturedStderr quiet;
  Init(manager_, "http://fixed.corp:3128");
  EXPECT_EQ(Choice("https://api.example.com/"), "http://fixed.corp:3128");
  EXPECT_EQ(Choice("https://localhost/"), "http://fixed.corp:3128");
  Init(manager_, "none at all");  // not a URL: the fixed server stays
  EXPECT_EQ(Choice("https://api.example.com/"), "http://fixed.corp:3128");
  Init(manager_, "");
  EXPECT_EQ(Choice("https://api.example.com/"), "");
  EXPECT_EQ(Choice("https://other.net/"), "http://env.corp:8080");
}

// The real system configuration through libproxy, which here has nothing configured.
TEST_F(ProxyTest, AutoDetectionAsksTheSystem) {
  CapturedStderr log;
  Init(manager_, "auto");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Auto-detecting proxy server"});
  EXPECT_EQ(Choice("https://api.example.com/"), "");
  ::setenv("HTTPS_PROXY", "http://env.corp:8080", 1);
  EXPECT_EQ(Choice("https://api.example.com/"), "http://env.corp:8080");
}

}  // namespace
}  // namespace tandrel::proxy
