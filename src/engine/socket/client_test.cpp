// The socket client against the emulator's realtime socket over real TLS on 127.0.0.1, and
// through the CONNECT proxy of tests/tools.
#include "engine/socket/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "engine/api/credentials.h"
#include "engine/env/env.h"
#include "engine/socket/connection.h"
#include "testing/connect_proxy.h"
#include "testing/dead_port.h"
#include "testing/emulator_control.h"
#include "testing/recording_clock.h"

namespace tandrel::socket {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Records what the link reports, for tests to wait on.
class Events : public ConnectionReceiver, public ChannelReceiver {
 public:
  // Each callback records its event through `add`, so waiting tests wake on every change.
  void OnConnect() override {
    add([&] { ++connects; });
  }
  void OnDisconnect(int code, const std::optional<Error>&) override {
    add([&] { closeCodes.push_back(code); });
  }
  void OnChannelClose(const Message& m) override {
    add([&] { closes.push_back(m.Topic); });
  }
  void OnJoin(const Message& m) override {
    add([&] { joins.push_back(m.Topic); });
  }
  void OnJoinError(const Message& m) override {
    add([&] { joinErrors.push_back(m.Topic); });
  }
  void OnMessage(const Message& m) override {
    // Records each routed message as its event, a space, and the raw payload text. For example:
    // `Small "y"`.
    add([&] { messages.push_back(m.Event + " " + m.RawPayload.text); });
  }

  // Waits until `done` holds (read under the lock); false after 20 s.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    // The predicate runs with `mu` held, so it may read the guarded fields directly. The wait
    // gives up after 20 s and returns false.
    return cv.wait_for(lock, 20s, done);
  }
  template <class T>
  T Get(const T& field) {
    // Returns a copy taken under `mu`, so the test can compare it after the lock is released.
    std::lock_guard lock(mu);
    return field;
  }

  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;                                              // guarded by mu
  std::vector<int> closeCodes;                                   // guarded by mu
  std::vector<std::string> closes, joins, joinErrors, messages;  // guarded by mu

 private:
  // Runs the mutation under `mu`, then wakes every waiter so each re-checks its predicate.
  void add(const std::function<void()>& fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
};

using tandrel::testing::DeadPort;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.UseForApi();
    control_.ResetWithCredentials();
    // Each test gets a fresh emulator project; the topic is built from its ID.
    project_ = control_.Call("POST", "/projects", {{"name", "Realtime"}})["id"].get<std::string>();
    topic_ = "projects:" + project_;
    // A short reconnect delay keeps tests that drop the connection fast.
    options_.timing.reconnectDelay = 10ms;
  }

  std::unique_ptr<Client> Connected() {
    auto client = NewClient(&events_, options_);
    client->Connect([this](std::string_view id) { return SocketServerURL(*control_.env(), id); });
    // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. The client
    // is returned even if no connect came.
    EXPECT_TRUE(events_.WaitFor([&] { return events_.connects >= 1; }));
    return client;
  }

  // The frames the emulator received from this client, without heartbeats.
  std::vector<json> FramesIn(const Client& client) {
    std::vector<json> out;
    for (const auto& f : control_.Call("GET", "/socket/frames")) {
      // Frames are matched by the client's current connection ID. A frame is an array of join
      // reference, reference, topic, event and payload, so index 3 is the event.
      if (f["dir"] == "in" && f["connection_id"] == client.ConnectionID() &&
          f["frame"][3] != "heartbeat") {
        out.push_back(f["frame"]);
      }
    }
    return out;
  }
  std::vector<std::string> EventsIn(const Client& client) {
    std::vector<std::string> out;
    for (const auto& f : FramesIn(client)) {
      std::string text = f[3].get<std::string>();
      // A push's payload has a "data" member; for example, pushing 3 yields "UploadProgressClient
      // 3". Joins and leaves carry no "data" and keep only the event name.
      if (f[4].is_object() && f[4].contains("data")) text.append(" ").append(f[4]["data"].dump());
      out.push_back(text);
    }
    return out;
  }
  // The process log of a client whose first dial fails; the client ends in its first back-off.
  std::string FirstFailedDialLog() {
    auto clock = std::make_shared<tandrel::testing::RecordingClock>();  // held: waits never end
    options_.clock = clock;
    ::testing::internal::CaptureStderr();
    auto client = NewClient(&events_, options_);
    client->Connect([this](std::string_view id) { return SocketServerURL(*control_.env(), id); });
    while (clock->WaitCount() == 0) std::this_thread::sleep_for(1ms);
    // Destroying the client shuts it down, ending the held wait, so the captured log is complete.
    client.reset();
    return ::testing::internal::GetCapturedStderr();
  }
  json Broadcast(const std::string& event, const json& payload) {
    return control_.Call("POST", "/broadcast",
                         {{"topic", topic_}, {"event", event}, {"payload", payload}});
  }

  tandrel::testing::EmulatorControl control_;
  std::string project_, topic_;
  TransportOptions options_;
  Events events_;
};

TEST_F(ClientTest, JoinAnsweredAndBroadcastReceived) {
  auto client = Connected();
  auto channel = client->Join(&events_, topic_, json::object());
  ASSERT_TRUE(channel);
  // The join reply has arrived once OnJoin has recorded the topic.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 1; }));
  EXPECT_EQ((*channel)->state(), ChannelState::joined);
  // A second join of a joined topic is the same channel and sends nothing.
  EXPECT_EQ(*client->Join(&events_, topic_, json::object()), *channel);

  Broadcast("AssetUploadCompleted", {{"data", {{"id", "a1"}}}, {"type", "AssetUploadCompleted"}});
  ASSERT_TRUE(events_.WaitFor([&] { return events_.messages.size() == 1; }));
  // The receiver gets the raw payload text exactly as the emulator serialized it.
  EXPECT_EQ(events_.Get(events_.messages)[0],
            R"(AssetUploadCompleted {"data": {"id": "a1"}, "type": "AssetUploadCompleted"})");

  // A topic the server refuses: errored, and a later join returns it without sending again.
  std::string refused = "projects.private:" + project_;
  // The emulator refuses this topic's join, so OnJoinError is called instead of OnJoin.
  auto errored = client->Join(&events_, refused, json::object());
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joinErrors.size() == 1; }));
  EXPECT_EQ((*errored)->state(), ChannelState::errored);
  EXPECT_EQ(*client->Join(&events_, refused, json::object()), *errored);

  int joinsSent = 0;
  for (const auto& f : FramesIn(*client)) joinsSent += f[3] == "phx_join";
  // Two joins: one per topic. Neither repeated Join sent a frame, because both channels were
  // returned as they were, joining or joined or errored.
  EXPECT_EQ(joinsSent, 2);

  // Leaving sends the leave and forgets the channel; the server closes it; a new join of the
  // topic is a new channel.
  client->Leave(topic_);
  // The server's close of the left channel arrives as OnChannelClose.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.closes.size() == 1; }));
  auto again = client->Join(&events_, topic_, json::object());
  // Leave removed the old channel from the table, so this Join creates a new one.
  EXPECT_NE(*again, *channel);
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 2; }));
  EXPECT_EQ((*again)->state(), ChannelState::joined);
}

TEST_F(ClientTest, PushesAndHeartbeatsOnTheWire) {
  // A short heartbeat interval lets the loop below see a heartbeat within its 4 s of polling (200
  // rounds of 20 ms).
  options_.timing.heartbeatInterval = 50ms;
  auto client = Connected();
  ASSERT_TRUE(client->Join(&events_, topic_, json::object()));
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 1; }));

  client->Push(topic_, "UploadProgressClient",
               json{{"asset_id", "a1"}, {"sent_bytes", 5}, {"total_bytes", 10}});
  // No channel exists for this topic, so Client::Push returns before anything is sent.
  client->Push("projects:not-joined", "UploadProgressClient", 1);  // dropped
  std::vector<json> frames;
  bool heartbeat = false;
  for (int i = 0; i < 200 && !heartbeat; ++i) {
    for (const auto& f : control_.Call("GET", "/socket/frames")) {
      // Searches every recorded frame for the literal heartbeat frame. FramesIn filters heartbeats
      // out.
      heartbeat |=
          f["dir"] == "in" && f["frame"] == json::parse(R"([0,-1,"phoenix","heartbeat",null])");
    }
    if (!heartbeat) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(heartbeat);
  frames = FramesIn(*client);
  // The loop ran until a heartbeat was seen. By then the push should be recorded, and the dropped
  // one never appears.
  ASSERT_EQ(frames.size(), 2u);  // the join and the one push
  const json& push = frames[1];
  // Channel::Push sets no join reference, so the frame's first element is 0.
  EXPECT_EQ(push[0], 0);
  // References come from the one shared counter, and the test expects the push's reference to be
  // above the join's.
  EXPECT_GT(push[1].get<int64_t>(), frames[0][1].get<int64_t>());
  EXPECT_EQ(push[2], topic_);
  EXPECT_EQ(push[3], "UploadProgressClient");
  EXPECT_EQ(push[4], (json{{"connection_id", client->ConnectionID()},
                           {"data", {{"asset_id", "a1"}, {"sent_bytes", 5}, {"total_bytes", 10}}},
                           {"type", "UploadProgressClient"}}));
  // SendJoinMessage sets Ref and JoinRef to the same value.
  EXPECT_EQ(frames[0][0], frames[0][1]);  // a join's reference is its join reference
}

TEST_F(ClientTest, ServerCloseReachesOnDisconnectAndChannelsRejoin) {
  auto client = Connected();
  ASSERT_TRUE(client->Join(&events_, topic_, json{{"k", "v"}}));
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 1; }));
  int64_t firstRef = FramesIn(*client)[0][1].get<int64_t>();
  // Clears the emulator's record, so only frames sent after the reconnect are counted below.
  control_.Call("DELETE", "/socket/frames");

  control_.Call("POST", "/socket/close", {{"code", 1000}, {"reason", "bye"}});
  ASSERT_TRUE(events_.WaitFor([&] { return events_.closeCodes.size() == 1; }));
  // A server close with code 1000 reaches OnDisconnect with that same code.
  EXPECT_EQ(events_.Get(events_.closeCodes), std::vector<int>{1000});
  // The reconnect brings a second OnConnect. The rejoin then brings a second OnJoin.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connects == 2 && events_.joins.size() == 2; }));

  auto frames = FramesIn(*client);
  ASSERT_EQ(frames.size(), 2u);
  // Rejoin sends the leave before the new join.
  EXPECT_EQ(frames[0][3], "phx_leave");
  EXPECT_EQ(frames[1][3], "phx_join");
  EXPECT_GT(frames[1][1].get<int64_t>(), firstRef);
  // Rejoin was called without a payload, so the join stored at creation is sent again.
  EXPECT_EQ(frames[1][4], (json{{"k", "v"}}));  // the first join's payload
}

TEST_F(ClientTest, AJoinNeverAnsweredIsSentAgainAfterTheReconnect) {
  // The emulator records the join but does not answer it, so the channel stays joining.
  control_.Settings({{"join_replies", false}});
  auto client = Connected();
  auto channel = client->Join(&events_, topic_, json::object());
  for (int i = 0; i < 200 && FramesIn(*client).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(FramesIn(*client).size(), 1u);
  // No reply arrived, so HandleJoinReply never ran.
  EXPECT_EQ((*channel)->state(), ChannelState::joining);

  control_.Settings({{"join_replies", true}});
  // The drop makes the transport reconnect and call Rejoin. Because Rejoin sends with `again`, the
  // still-pending join is replaced rather than skipped.
  control_.Call("POST", "/socket/drop", json::object());
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 1; }));
  EXPECT_EQ((*channel)->state(), ChannelState::joined);
  int joinsSent = 0;
  for (const auto& f : FramesIn(*client)) joinsSent += f[3] == "phx_join";
  // The first, unanswered join and the rejoin.
  EXPECT_EQ(joinsSent, 2);
}

TEST_F(ClientTest, MessagesPushedWhileDisconnectedGoOutOnceInOrderAfterTheRejoin) {
  const struct {
    size_t bound;
    int pushes;
    int firstSent;  // the older ones gave way
  } cases[] = {{4096, 5, 0}, {3, 10, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    options_.timing.maxBufferedPushes = c.bound;
    // The reconnect waits until the test has pushed.
    auto clock = std::make_shared<tandrel::testing::RecordingClock>();
    options_.clock = clock;
    // A fresh recorder per case keeps the counts of one case out of the next.
    Events events;
    auto client = NewClient(&events, options_);
    client->Connect([this](std::string_view id) { return SocketServerURL(*control_.env(), id); });
    ASSERT_TRUE(client->Join(&events, topic_, json::object()));
    ASSERT_TRUE(events.WaitFor([&] { return events.joins.size() == 1; }));
    control_.Call("DELETE", "/socket/frames");

    control_.Call("POST", "/socket/drop", json::object());
    ASSERT_TRUE(events.WaitFor([&] { return events.closeCodes.size() == 1; }));
    // A dropped connection sent no close frame, and it is reported with code 0.
    EXPECT_EQ(events.Get(events.closeCodes), std::vector<int>{0});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < c.pushes; ++i) client->Push(topic_, "UploadProgressClient", i);
    // Lets the held reconnect wait end, only once all pushes are buffered.
    clock->Pass();
    bool rejoined = events.WaitFor([&] { return events.joins.size() == 2; });
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rejoined);
    std::vector<std::string> want = {"phx_leave", "phx_join"};
    // Buffered pushes follow the rejoin's leave and join, oldest kept first, each sent once.
    for (int i = c.firstSent; i < c.pushes; ++i) {
      want.push_back("UploadProgressClient " + std::to_string(i));
    }
    for (int i = 0; i < 100 && EventsIn(*client).size() < want.size(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(EventsIn(*client), want);
    const std::string dropLine = "wait for the connection: dropping the oldest";
    size_t dropLines = 0;
    for (size_t at = log.find(dropLine); at != std::string::npos; at = log.find(dropLine, at + 1)) {
      ++dropLines;
    }
    // Dropping logs one line per overflow episode, not one per dropped push. So the expected count
    // is 1 when anything was dropped and 0 otherwise.
    EXPECT_EQ(dropLines, c.firstSent > 0 ? 1u : 0u) << log;
  }
}

TEST_F(ClientTest, UnreachableSocketBacksOffAndRestartsAfterAConnectionStood) {
  // Attempts 1-3 and 5-6 go to a port where nothing listens; 4 and 7 reach the emulator.
  uint16_t dead = DeadPort();
  std::atomic<int> attempt = 0;
  auto clock = std::make_shared<tandrel::testing::RecordingClock>(1ms);
  options_.clock = clock;
  // The random share is 1.0, so each back-off wait is its full step with no jitter.
  options_.random = [] { return 1.0; };  // every wait is its whole step
  ::testing::internal::CaptureStderr();
  auto client = NewClient(&events_, options_);
  client->Connect([&](std::string_view id) {
    int n = ++attempt;
    std::string url = SocketServerURL(*control_.env(), id);
    // Attempts 4 and 7 and later get the emulator URL. The others keep its path but point at the
    // dead port.
    if (n == 4 || n >= 7) return url;
    return "wss://127.0.0.1:" + std::to_string(dead) + url.substr(url.find("/socket"));
  });
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connects == 1; }));
  // Moving the clock by stableAfter makes the fourth connection count as stable. The next drop
  // then starts with the reconnect delay.
  clock->Advance(options_.timing.stableAfter);
  control_.Call("POST", "/socket/drop", json::object());
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connects == 2; }));
  client.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  // Back-off, the reconnect delay (10 ms here), and the back-off again from its start.
  EXPECT_EQ(clock->Waits(), (std::vector<Duration>{2s, 4s, 8s, 10ms, 2s, 4s}));
  EXPECT_NE(log.find("[Error] Unable to connect to socket. Attempting again in 2s.\n"),
            std::string::npos);
  // The failure log must not contain the credential's access token, checked from its eighth
  // character on.
  EXPECT_EQ(log.find(control_.env()->credentials->AccessToken().substr(7)), std::string::npos);
}

TEST_F(ClientTest, AServerThatClosesAtOnceIsDialedEverMoreSlowly) {
  // The clock stands still, so no connection stands for stableAfter until the test moves it.
  auto clock = std::make_shared<tandrel::testing::RecordingClock>(1ms);
  options_.clock = clock;
  // Each close here happens before stableAfter, so every reconnect counts as a failure and the
  // step keeps growing.
  auto client = Connected();
  ASSERT_TRUE(client->Join(&events_, topic_, json::object()));
  // The server closes each connection once it has answered the channel's join on it.
  auto closeAndRejoin = [&](size_t n) {
    control_.Call("POST", "/socket/close", {{"code", 1000}, {"reason", "bye"}});
    return events_.WaitFor([&] { return events_.joins.size() == n + 1; });
  };
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 1; }));
  // Six closes produce six waits, one per reconnect.
  for (size_t n = 1; n <= 6; ++n) ASSERT_TRUE(closeAndRejoin(n));
  auto waits = clock->Take();
  // Each step doubles from 2s and stays at 30s once reached.
  const Duration steps[] = {2s, 4s, 8s, 16s, 30s, 30s};
  ASSERT_EQ(waits.size(), std::size(steps));
  std::set<double> shares;  // of each step: the jitter
  for (size_t i = 0; i < waits.size(); ++i) {
    // Jitter puts each wait between half its step and the full step.
    EXPECT_GE(waits[i], steps[i] / 2) << i;
    EXPECT_LE(waits[i], steps[i]) << i;
    shares.insert(std::chrono::duration<double>(waits[i]) / steps[i]);
  }
  // More than one distinct share shows that the waits were jittered, not all scaled the same way.
  EXPECT_GT(shares.size(), 1u);

  // A connection that stood long enough: the reconnect delay, then the back-off from its start.
  clock->Advance(options_.timing.stableAfter);
  ASSERT_TRUE(closeAndRejoin(7));
  ASSERT_TRUE(closeAndRejoin(8));
  waits = clock->Take();
  // Only the two waits made since the previous Take are expected.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 5ms);
  EXPECT_LE(waits[0], 10ms);
  EXPECT_GE(waits[1], 1s);
  EXPECT_LE(waits[1], 2s);
}

TEST_F(ClientTest, CloseWhileUnreachableDoesNotHang) {
  uint16_t dead = DeadPort();
  std::atomic<int> attempts = 0;
  // The held clock makes the first back-off wait last until shutdown ends it.
  options_.clock = std::make_shared<tandrel::testing::RecordingClock>();  // held: waits never end
  ::testing::internal::CaptureStderr();
  auto client = NewClient(&events_, options_);
  client->Connect([&](std::string_view) {
    ++attempts;
    return "wss://127.0.0.1:" + std::to_string(dead) + "/socket/websocket";
  });
  ASSERT_TRUE(client->Join(&events_, topic_, json::object()));
  // The channel's join and this push stay buffered, because no dial succeeds.
  client->Push(topic_, "UploadProgressClient", 1);  // buffered, never sent
  while (attempts == 0) std::this_thread::sleep_for(1ms);
  // Destroying the client must return promptly, even while a back-off wait is in progress.
  client.reset();  // ends the hour-long wait at once
  ::testing::internal::GetCapturedStderr();
  // No dial to the dead port succeeded.
  EXPECT_EQ(events_.Get(events_.connects), 0);
}

TEST_F(ClientTest, OversizedMessagesAreDroppedAndTheConnectionStays) {
  // 4096 bytes is far below the 100000-character broadcast that follows.
  options_.timing.maxMessageSize = 4096;
  auto client = Connected();
  ASSERT_TRUE(client->Join(&events_, topic_, json::object()));
  ASSERT_TRUE(events_.WaitFor([&] { return events_.joins.size() == 1; }));
  ::testing::internal::CaptureStderr();
  // This message exceeds the limit. It is logged and dropped, and does not end the connection.
  Broadcast("Big", std::string(100000, 'x'));
  // Broadcasts of this event are not passed to OnMessage.
  Broadcast("UploadProgressClient", 1);  // uploads' own progress, never handed on
  Broadcast("Small", "y");
  bool got = events_.WaitFor([&] { return !events_.messages.empty(); });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  // Only the small message reaches the receiver.
  EXPECT_EQ(events_.Get(events_.messages), std::vector<std::string>{R"(Small "y")"});
  EXPECT_NE(log.find("Dropped a socket message longer than 4096 bytes"), std::string::npos);
  // The connection stayed open: one connect and no disconnect.
  EXPECT_EQ(events_.Get(events_.connects), 1);
  EXPECT_TRUE(events_.Get(events_.closeCodes).empty());
}

// A PEM bundle of the emulator's certificate and `more`, for a test that trusts both.
std::string TrustBoth(const std::string& emulatorCert, const std::string& more) {
  // The bundle is written next to `more`: the emulator's certificate first, then `more`.
  std::string path = more + ".bundle.pem";
  std::ofstream out(path);
  out << std::ifstream(emulatorCert).rdbuf() << std::ifstream(more).rdbuf();
  return path;
}

TEST_F(ClientTest, ThroughEveryKindOfProxy) {
  using Kind = tandrel::testing::ConnectProxy::Kind;
  const std::string port = std::to_string(control_.info().port);
  const struct {
    Kind kind;
    const char* scheme;
    const char* proxyAuth;  // what the proxy wants
    std::optional<std::string> user, password;
    const char* urlHost;  // of the socket URL
    // What the proxy saw.
    const char* method;
    std::string target;
    const char* atyp;  // SOCKS: how the target came
    const char* auth;
  } cases[] = {
      {Kind::kConnect, "http", "", {}, {}, "127.0.0.1", "CONNECT", "127.0.0.1:" + port, "", "none"},
      {Kind::kConnect, "http", "uploader:pa ss", "uploader", "pa ss", "127.0.0.1", "CONNECT",
       "127.0.0.1:" + port, "", "ok"},
      // TLS to the proxy, the tunnel inside it, and the socket's own TLS inside the tunnel.
      {Kind::kTls, "https", "uploader:pa ss", "uploader", "pa ss", "localhost", "CONNECT",
       "localhost:" + port, "", "ok"},
      // socks5h leaves the name to the proxy; socks5 and socks4 resolve it here.
      {Kind::kSocks, "socks5h", "", {}, {}, "localhost", "SOCKS5", "localhost:" + port, "name",
       "none"},
      {Kind::kSocks, "socks5h", "uploader:pa:ss", "uploader", "pa:ss", "localhost", "SOCKS5",
       "localhost:" + port, "name", "ok"},
      {Kind::kSocks, "socks5", "", {}, {}, "localhost", "SOCKS5", "127.0.0.1:" + port, "ipv4",
       "none"},
      {Kind::kSocks, "socks4a", "uploader:x", "uploader", {}, "localhost", "SOCKS4",
       "localhost:" + port, "name", "ok"},
      {Kind::kSocks, "socks4", "", {}, {}, "localhost", "SOCKS4", "127.0.0.1:" + port, "ipv4",
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + std::string(" ") + c.proxyAuth);
    tandrel::testing::ConnectProxy proxy(c.proxyAuth, c.kind);
    options_.proxy = [&](std::string_view) -> Result<std::optional<proxy::ProxyURL>> {
      return proxy::ProxyURL{c.scheme, "127.0.0.1", proxy.port(), c.user, c.password};
    };
    // Only the TLS proxy needs its certificate trusted in addition to the emulator's.
    if (c.kind == Kind::kTls) options_.extraCAFile = TrustBoth(control_.info().cert, proxy.cert());
    Events events;
    {
      auto client = NewClient(&events, options_);
      client->Connect([&](std::string_view id) {
        std::string url = SocketServerURL(*control_.env(), id);
        return url.replace(url.find("127.0.0.1"), 9, c.urlHost);
      });
      // The client is destroyed at the end of this block, so the proxy's record is complete before
      // it is read.
      ASSERT_TRUE(client->Join(&events, topic_, json::object()));
      EXPECT_TRUE(events.WaitFor([&] { return events.joins.size() == 1; }));
    }
    // Cleared so the next case does not use this proxy's bundle.
    options_.extraCAFile.reset();
    auto seen = proxy.Seen();
    // Each case must go through its proxy exactly once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], c.method);
    EXPECT_EQ(seen[0]["target"], c.target);
    EXPECT_EQ(seen[0].value("atyp", ""), c.atyp);
    EXPECT_EQ(seen[0]["auth"], c.auth);
    if (c.user) {
      EXPECT_EQ(seen[0]["user"], *c.user);
    }
  }
}

TEST_F(ClientTest, FailedDialsAreLoggedWithoutSecrets) {
  // A token the emulator rejects makes the handshake fail with 403.
  control_.env()->credentials->SetCredentials("Bearer not-a-valid-token-s3cr3t", "refresh");
  std::string log = FirstFailedDialLog();
  EXPECT_NE(log.find("websocket: bad handshake: 403"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;

  control_.ResetWithCredentials();
  using Kind = tandrel::testing::ConnectProxy::Kind;
  const struct {
    Kind kind;
    const char* scheme;
    const char* want;
  } proxies[] = {
      {Kind::kConnect, "http", "proxy refused the tunnel: 407"},
      {Kind::kSocks, "socks5h", "socks: the proxy refused the user name or password"},
      // The proxy's own certificate is not trusted.
      {Kind::kTls, "https", "proxy tls: certificate verify failed"},
      {Kind::kConnect, "ftp", "websocket: proxy scheme \"ftp\" is not supported"},
  };
  for (const auto& c : proxies) {
    // Each proxy expects a different password, so every dial fails at the proxy step. The ftp case
    // fails at the scheme check instead.
    tandrel::testing::ConnectProxy proxy("uploader:right", c.kind);
    options_.proxy = [&](std::string_view) -> Result<std::optional<proxy::ProxyURL>> {
      // No CA file is set here, so the TLS proxy's certificate is not trusted.
      return proxy::ProxyURL{c.scheme, "127.0.0.1", proxy.port(), "uploader", "wrong-pw"};
    };
    log = FirstFailedDialLog();
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    // The proxy password must not appear in the failure log.
    EXPECT_EQ(log.find("wrong-pw"), std::string::npos) << log;
  }
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    // The server binds to loopback with port 0, so the system picks a free port; getsockname then
    // reads it back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string URL() const {
    return "wss://127.0.0.1:" + std::to_string(port_) + "/socket/websocket";
  }

 private:
  int fd_;
  uint16_t port_;
};

TEST(ConnectionTest, DialEndsAtTheHandshakeTimeOutOrWhenCanceled) {
  SilentServer server;
  DialOptions options;
  options.handshakeTimeout = 100ms;
  // The dial gives up after the 100 ms handshake timeout.
  auto timedOut = Connection::Dial(Context::Background(), server.URL(), options);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "websocket: handshake timed out");

  // With a one-hour timeout, only the cancellation after 50 ms can end this dial.
  options.handshakeTimeout = 1h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceler([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto canceled = Connection::Dial(ctx, server.URL(), options);
  canceler.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(), kContextCanceled);

  // A URL that is not wss is rejected, and the error text must not contain the query's token.
  auto notWss =
      Connection::Dial(Context::Background(), "https://127.0.0.1/?Authorization=tok", options);
  ASSERT_FALSE(notWss);
  EXPECT_EQ(notWss.error().Message().find("tok"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::socket
