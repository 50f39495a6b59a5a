/*
 * Tests the start-up handlers against a fake channel that runs a dispatched line's handlers on the
 * calling task and records what is registered and sent. The first test checks that a repeated
 * "wakeup", even one whose data is not an object, leaves exactly one "credentials" handler and
 * answers "awake" each time. The second checks two things: that undecodable payloads keep both
 * tokens and print one line each without the token text, and that a decodable one replaces both
 * tokens.
 */
#include "bridge/startup.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "engine/api/credentials.h"

namespace tandrel::bridge {
namespace {

// Runs handlers on the calling task and records what is registered and sent.
class FakeIPC : public IPC {
 public:
  Result<void> Dispatch(std::string_view line) override {
    auto v = json::Value::parse(line);
    std::vector<Handler> hs;
    {
      std::lock_guard lock(mu);
      // The list is copied so that handlers run without `mu` held; the "wakeup" handler calls On,
      // which locks the same mutex.
      hs = handlers[v["type"].get<std::string>()];
    }
    // Without "data" the handler gets empty text; a string payload arrives as its JSON form,
    // quotes included.
    json::RawJson data{v.contains("data") ? v["data"].dump() : ""};
    for (auto& h : hs) h(data);
    return {};
  }
  void On(const std::string& type, Handler h) override {
    std::lock_guard lock(mu);
    handlers[type].push_back(std::move(h));
  }
  void AtEndOfInput(EndOfInputWait) override {}
  void Send(std::string type, json::Encodable data) override {
    std::string out;
    json::Writer w(out);
    data.EncodeTo(w);
    std::lock_guard lock(mu);
    sent.push_back(type + " " + out);
  }
  size_t HandlerCount(const std::string& type) {
    std::lock_guard lock(mu);
    return handlers[type].size();
  }

  std::mutex mu;
  std::map<std::string, std::vector<Handler>> handlers;
  std::vector<std::string> sent;
};

TEST(Startup, WakeupAssemblesOnceAndAnswersAwake) {
  auto ipc = std::make_shared<FakeIPC>();
  RegisterStartup(ipc);
  EXPECT_EQ(ipc->HandlerCount("credentials"), 0u);
  (void)ipc->Dispatch(R"({"type":"wakeup","data":"not a payload"})");
  EXPECT_EQ(ipc->HandlerCount("credentials"), 1u);
  (void)ipc->Dispatch(R"({"type":"wakeup","data":{"version":"4.2.0"}})");
  EXPECT_EQ(ipc->HandlerCount("credentials"), 1u);
  // Each entry is the event type, a space and the encoded data, so both answers carry an empty
  // JSON string.
  EXPECT_EQ(ipc->sent, (std::vector<std::string>{R"(awake "")", R"(awake "")"}));
}

TEST(Credentials, ReplacesBothTokensOrReportsTheDecodeError) {
  api::Credentials creds;
  creds.SetCredentials("Bearer old", "old-refresh");
  testing::internal::CaptureStdout();
  // Three failing payloads: a bare number, empty text, and a refresh token of the wrong type.
  OnCredentials(creds, json::RawJson{"5"});
  OnCredentials(creds, json::RawJson{""});
  OnCredentials(creds, json::RawJson{R"({"token":"Bearer sekrit-123","refreshToken":7})"});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("credentials ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(out.find("sekrit"), std::string::npos) << out;
  EXPECT_EQ(creds.AccessToken(), "Bearer old");
  EXPECT_EQ(creds.RefreshToken(), "old-refresh");

  // A payload without "refreshToken" still replaces it, leaving it empty.
  OnCredentials(creds, json::RawJson{R"({"Token":"Bearer new"})"});
  EXPECT_EQ(creds.AccessToken(), "Bearer new");
  EXPECT_EQ(creds.RefreshToken(), "");
}

}  // namespace
}  // namespace tandrel::bridge
