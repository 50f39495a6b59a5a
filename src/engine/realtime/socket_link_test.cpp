// The upload manager's socket link against the emulator's socket: shared joins, delivery to the
// subscribed jobs' drivers, the link closed when idle, token renewal on a normal closure, and a
// link that cannot connect holding up nobody.
#include <gtest/gtest.h>

#include <thread>

#include "engine/api/credentials.h"
#include "engine/realtime/socket_link.h"
#include "engine/transfer/manager.h"
#include "testing/eventually.h"
#include "testing/transfer_job.h"
#include "testing/dead_port.h"
#include "testing/emulator_control.h"
#include "testing/recording_clock.h"

namespace tandrel::realtime {
namespace {

using transfer::Job;
using transfer::Manager;
using transfer::RealtimeMessage;
using transfer::TransferType;

using json = nlohmann::json;
using namespace std::chrono_literals;

using tandrel::testing::Eventually;

// Records the realtime messages its job gets.
class RealtimeDriver : public transfer::testing::PlainDriver {
 public:
  // Called for each message delivered to this driver's job; for example, a broadcast with payload
  // 1 is stored as "AssetUploadCompleted 1".
  void OnRealtimeMessage(Job&, const RealtimeMessage& m) override {
    std::lock_guard lock(mu);
    got.push_back(m.Event + " " + m.RawPayload);
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  // The link delivers on the client's tasks while the test reads from its own thread.
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
};

class SocketLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.UseForApi();
    control_.ResetWithCredentials();
    project_ = control_.Call("POST", "/projects", {{"name", "Realtime"}})["id"];
    topic_ = "projects:" + project_;
  }

  // An upload manager with a socket link; `link` is that link.
  std::shared_ptr<Manager> make(SocketLinkOptions socket = {}) {
    // The retry after a closure comes quickly, so the renewal cases finish fast.
    socket.transport.timing.reconnectDelay = 10ms;
    socket.transport.timing.stableAfter = 0s;  // each connection stood: reconnects are quick
    transfer::ManagerOptions o;
    o.triggerPeriod = 0s;
    // The link's URL, proxy and clock come from the emulator's environment.
    socket.env = control_.env();
    o.realtime = link = NewSocketLink(std::move(socket));
    return transfer::NewManager(4, TransferType::Upload, std::move(o));
  }
  std::shared_ptr<RealtimeDriver> job(Manager& m, const std::string& id) {
    auto driver = std::make_shared<RealtimeDriver>();
    m.CreateJob(Context::Background(), id, [&](const ContextPtr& parent, const std::string& j) {
      return std::make_shared<Job>(parent, j, TransferType::Upload, driver);
    });
    return driver;
  }
  // Frames the emulator got, without heartbeats, as "<event> <topic>".
  std::vector<std::string> SentFrames() {
    std::vector<std::string> out;
    for (const auto& f : control_.Call("GET", "/socket/frames")) {
      // Phoenix frames are [join_ref, ref, topic, event, payload]; "in" frames are the ones the
      // link sent.
      if (f["dir"] == "in" && f["frame"][3] != "heartbeat") {
        out.push_back(f["frame"][3].get<std::string>() + " " + f["frame"][2].get<std::string>());
      }
    }
    return out;
  }
  size_t connections() { return control_.Call("GET", "/socket/connections").size(); }
  // True once any open connection has joined this test's topic.
  bool joined() {
    for (const auto& c : control_.Call("GET", "/socket/connections")) {
      for (const auto& t : c["topics"]) {
        if (t == topic_) return true;
      }
    }
    return false;
  }
  void broadcast(const std::string& topic, const std::string& event) {
    control_.Call("POST", "/broadcast", {{"topic", topic}, {"event", event}, {"payload", 1}});
  }

  tandrel::testing::EmulatorControl control_;
  std::string project_, topic_;
  std::shared_ptr<SocketLink> link;
};

TEST_F(SocketLinkTest, JobsOfOneTopicShareAJoinAndGetItsMessages) {
  auto m = make();
  auto a = job(*m, "a");
  auto b = job(*m, "b");
  link->Connect([](const ContextPtr&) {}, [] { return false; });
  link->Join("a", topic_);
  link->Join("b", topic_);
  // "gone" is subscribed in the link, but the manager holds no job for it, so delivery passes it
  // over.
  link->Join("gone", topic_);  // a job the manager does not hold is skipped
  ASSERT_TRUE(Eventually([&] { return joined(); }));

  broadcast(topic_, "AssetUploadCompleted");
  // The link has no subscribers for this topic, so OnMessage returns early, and a and b still hold
  // one message each.
  broadcast("projects:other", "AssetUploadCompleted");  // no subscriber here
  ASSERT_TRUE(Eventually([&] { return a->Got().size() == 1 && b->Got().size() == 1; }));
  EXPECT_EQ(a->Got(), std::vector<std::string>{"AssetUploadCompleted 1"});

  link->Push(topic_, "UploadProgressClient", json{{"sent_bytes", 1}});
  link->Leave("a", topic_);
  // Starting from the set {a, b, gone}, these calls leave {b}. Leaving b then empties the topic,
  // which queues a leave and then closeIfIdle.
  link->Leave("gone", topic_);
  link->Leave("a", topic_);  // twice changes nothing
  link->Leave("b", topic_);  // the last one: the leave goes out, the link closes
  ASSERT_TRUE(Eventually([&] { return connections() == 0; }));
  EXPECT_EQ(SentFrames(), (std::vector<std::string>{"phx_join " + topic_,
                                                  "UploadProgressClient " + topic_,
                                                  "phx_leave " + topic_}));
  // Empty because closeIfIdle reset the client.
  EXPECT_EQ(link->ConnectionID(), "");

  // The next job makes a new link.
  link->Join("a", topic_);
  // Join makes a new client through EnsureClientLocked.
  ASSERT_TRUE(Eventually([&] { return joined(); }));
  EXPECT_NE(link->ConnectionID(), "");
}

TEST_F(SocketLinkTest, ANormalClosureRenewsADueTokenBeforeTheReconnect) {
  const struct {
    int code;
    bool due;
    int renewals;
  } cases[] = {{1000, true, 1}, {1000, false, 0}, {4000, true, 0}};
  for (const auto& c : cases) {
    // Each case starts again on a freshly reset emulator, with a new manager and link.
    SetUp();
    std::mutex mu;
    std::vector<std::string> dialTokens;  // guarded by mu
    SocketLinkOptions socket;
    // Records the access token at each dial: index 0 is from the first connect, index 1 is from
    // the reconnect.
    socket.url = [&](std::string_view id) {
      std::lock_guard lock(mu);
      dialTokens.push_back(control_.env()->credentials->AccessToken());
      return SocketServerURL(*control_.env(), id);
    };
    auto m = make(std::move(socket));
    std::atomic<int> renewals = 0;
    const std::string fresh = control_.Tokens().first;
    link->Connect(
        [&](const ContextPtr&) {
          ++renewals;
          auto& credentials = *control_.env()->credentials;
          credentials.SetCredentials(fresh, credentials.RefreshToken());
        },
        [&] { return c.due; });
    link->Join("a", topic_);
    ASSERT_TRUE(Eventually([&] { return joined(); }));
    // The emulator closes the socket with this code, and the transport dials again after
    // reconnectDelay.
    control_.Call("POST", "/socket/close", {{"code", c.code}});
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return dialTokens.size() == 2 && joined();
    })) << c.code;
    EXPECT_EQ(renewals, c.renewals) << c.code;
    std::lock_guard lock(mu);
    // The second dial carries the fresh token only when renew ran, because OnDisconnect renews
    // before the next dial builds its URL.
    EXPECT_EQ(dialTokens[1] == fresh, c.renewals == 1) << c.code;
  }
}

TEST_F(SocketLinkTest, ALinkThatCannotConnectHoldsUpNobody) {
  const std::string url =
      "wss://127.0.0.1:" + std::to_string(tandrel::testing::DeadPort()) + "/socket";
  SocketLinkOptions socket;
  socket.url = [url](std::string_view) { return url; };
  auto clock = std::make_shared<tandrel::testing::RecordingClock>();  // held: waits never end
  socket.transport.clock = clock;
  // Of the 100 pushes, at most 8 wait for the sender; the rest are dropped with a single log line,
  // which CaptureStderr keeps out of the test's output.
  socket.maxPendingPushes = 8;
  ::testing::internal::CaptureStderr();
  auto m = make(std::move(socket));
  auto started = std::chrono::steady_clock::now();
  link->Connect([](const ContextPtr&) {}, [] { return true; });
  link->Join("a", topic_);
  for (int i = 0; i < 100; ++i) link->Push(topic_, "UploadProgressClient", i);
  link->Leave("a", topic_);
  // Every call only queues work for the sender task, so none of them waits on the failing
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The transport has reached its back-off wait on the held clock.
  ASSERT_TRUE(Eventually([&] { return clock->WaitCount() > 0; }));
  m.reset();  // ends the hour-long back-off at once
  ::testing::internal::GetCapturedStderr();
  // Destroying the manager runs the link's Shutdown, which must end the pending wait instead of
  // sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace tandrel::realtime
