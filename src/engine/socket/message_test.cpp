/*
 * Unit tests for the socket message's wire form and for the transport's reference counter and
 * back-off. Messages are five-element JSON arrays in both directions: encoding is checked exactly,
 * and decoding is checked both for loose input that is accepted and for malformed input that is
 * rejected with a logged error.
 */
#include "engine/socket/message.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "engine/socket/transport.h"

namespace tandrel::socket {
namespace {

using namespace std::chrono_literals;

TEST(MessageTest, MarshalJSON) {
  Message join;
  join.Ref = 1;
  join.JoinRef = 1;
  join.Topic = "projects:p1";
  join.Event = "phx_join";
  join.Payload = json::Value::object();
  EXPECT_EQ(join.MarshalJSON(), R"([1,1,"projects:p1","phx_join",{}])");

  Message heartbeat;
  heartbeat.Ref = -1;
  heartbeat.Topic = "phoenix";
  heartbeat.Event = "heartbeat";
  // JoinRef is left unset and comes out as 0, and the unset payload comes out as null.
  EXPECT_EQ(heartbeat.MarshalJSON(), R"([0,-1,"phoenix","heartbeat",null])");

  Message push;
  push.Ref = 7;
  push.Topic = "t";
  push.Event = "e\"<";
  push.Payload = std::vector<int>{1, 2};
  EXPECT_EQ(push.MarshalJSON(), R"([0,7,"t","e\"\u003c",[1,2]])");
}

// RawPayload must keep each payload's source text exactly, spacing and the 2.50 included.
TEST(MessageTest, UnmarshalJSON) {
  const struct {
    const char* text;
    int64_t joinRef, ref;
    const char* topic;
    const char* event;
    const char* raw;
  } ok[] = {
      // A broadcast: null references, the payload kept exactly as it came.
      {R"([null, null, "projects:p", "AssetUploadCompleted", {"data": {"b": 1, "a": 2.50}}])", 0, 0,
       "projects:p", "AssetUploadCompleted", R"({"data": {"b": 1, "a": 2.50}})"},
      {R"([3,4,"t","phx_reply",{"status":"ok","response":{}}])", 3, 4, "t", "phx_reply",
       R"({"status":"ok","response":{}})"},
      {R"([1,2,"t","e","x,]}",9,10])", 1, 2, "t", "e", R"("x,]}")"},  // extra elements ignored
      {R"([1,2,"t"])", 1, 2, "t", "", ""},                            // missing trailing ones
      {R"([1,2,"t","e",null])", 1, 2, "t", "e", "null"},
  };
  for (const auto& c : ok) {
    Message m;
    EXPECT_TRUE(m.UnmarshalJSON(c.text)) << c.text;
    EXPECT_EQ(m.JoinRef, c.joinRef) << c.text;
    EXPECT_EQ(m.Ref, c.ref) << c.text;
    EXPECT_EQ(m.Topic, c.topic) << c.text;
    EXPECT_EQ(m.Event, c.event) << c.text;
    EXPECT_EQ(m.RawPayload.text, c.raw) << c.text;
  }

  // Each of these must make UnmarshalJSON return false and write the decoding error to stderr,
  // which is captured around the call.
  const char* bad[] = {
      R"(["1","2","t","e",{}])",       // string references
      R"({"topic":"t","event":"e"})",  // an object
      R"([1,2.5,"t","e",{}])",         // a reference that is not an integer
      R"([1,2,3,"e",{}])",             // a topic that is not a string
      R"([1,2,"t",null,{}])",          // an event that is not a string
      R"([1,2,"t","e",{})",            // not JSON
      "",
  };
  for (const char* text : bad) {
    testing::internal::CaptureStderr();
    Message m;
    auto r = m.UnmarshalJSON(text);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << text;
    EXPECT_NE(log.find("Error decoding socket message"), std::string::npos) << text;
  }
}

TEST(MessageTest, String) {
  Message m;
  ASSERT_TRUE(m.UnmarshalJSON(R"([2,5,"projects:p","AssetUpdated",{"a":1}])"));
  EXPECT_EQ(m.String(),
            R"({AssetUpdated | ref: 5 | joinRef: 2 | topic: projects:p | raw: {"a":1}})");
}

// The first call returns 1, so the 4000 calls from four threads must yield exactly the values 2
// through 4001, each once.
TEST(MessageTest, ReferencesAreUniqueAcrossTasks) {
  AtomicRef counter;
  EXPECT_EQ(counter.NextRef(), 1);
  std::vector<std::vector<int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&counter, &out] {
      for (int i = 0; i < 1000; ++i) out.push_back(counter.NextRef());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2);
  EXPECT_EQ(*all.rbegin(), 4001);
}

TEST(TransportTest, RetryDelays) {
  std::vector<Duration> waits;
  // The exponent is retries+1 clamped to [1, 30]: retries 0 gives 2^1 = 2 s, retries 4 gives 32 s,
  // which is capped at 30 s, and 1000 clamps to 2^30 s, also capped.
  for (int r = 0; r < 8; ++r) waits.push_back(RetryDelay(r, 30s));
  EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s}));
  EXPECT_EQ(RetryDelay(1000, 30s), 30s);

  // Jitter: between half the step and the step, in whole milliseconds.
  const struct {
    Duration step;
    double random;
    Duration want;
  } cases[] = {{2s, 0.0, 1s}, {2s, 1.0, 2s}, {30s, 0.5, 22500ms}, {3ms, 0.5, 2ms}, {8s, 7.0, 8s}};
  for (const auto& c : cases) EXPECT_EQ(Jittered(c.step, c.random), c.want) << c.random;
}

}  // namespace
}  // namespace tandrel::socket
