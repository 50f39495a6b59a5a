/*
 * Tests for MessageRouter and ReplyRouter. They feed in hand-built messages and check which calls
 * each one produces, through a recording receiver and reply callbacks. This covers stale endings,
 * forgotten topics and replaced callbacks.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/socket/message_router.h"
#include "engine/socket/reply_router.h"

namespace tandrel::socket {
namespace {

// Records every call as "<operation> <event>".
class Recorder : public ChannelReceiver {
 public:
  void OnChannelClose(const Message& m) override { add("close " + m.Event); }
  void OnJoin(const Message& m) override { add("join " + m.Event); }
  void OnJoinError(const Message& m) override { add("error " + m.Event); }
  void OnMessage(const Message& m) override { add("message " + m.Event); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Returns the calls so far and empties the list, so each check sees only the calls made since
    // the previous one.
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

Message msg(std::string topic, std::string event, int64_t ref = 0, int64_t joinRef = 0) {
  Message m;
  m.Topic = std::move(topic);
  m.Event = std::move(event);
  m.Ref = ref;
  m.JoinRef = joinRef;
  return m;
}

TEST(MessageRouterTest, RoutesByEvent) {
  auto router = NewMessageRouter();
  auto replies = NewReplyRouter();
  Recorder receiver;
  std::vector<int64_t> answered;
  replies->subscribe(4, [&](const Message& m) { answered.push_back(m.Ref); });
  router->subscribe("t", &receiver, replies, 4);

  router->NotifyMessage(msg("t", "phx_join"));
  router->NotifyMessage(msg("t", "AssetUploadCompleted"));
  // The reply's Ref 4 selects the callback in the topic's reply router; the receiver itself hears
  // nothing of replies.
  router->NotifyMessage(msg("t", "phx_reply", 4, 4));
  router->NotifyMessage(msg("t", "phx_reply", 9, 4));           // no callback: dropped
  router->NotifyMessage(msg("other", "AssetUploadCompleted"));  // no entry: dropped
  EXPECT_EQ(receiver.Take(),
            (std::vector<std::string>{"join phx_join", "message AssetUploadCompleted"}));
  EXPECT_EQ(answered, std::vector<int64_t>{4});

  // A close or error for an earlier join of the topic cannot end the current one.
  router->NotifyMessage(msg("t", "phx_close", 2, 2));
  // The close just before named join reference 2 while the entry holds 4, so it was dropped and
  // this message still reaches OnMessage.
  router->NotifyMessage(msg("t", "x"));
  EXPECT_EQ(receiver.Take(), std::vector<std::string>{"message x"});

  // Each round subscribes again, because a matching phx_close or phx_error forgets the topic.
  // After it, the plain message and the reply are both dropped, so only the ending is recorded and
  // answered keeps its single earlier reply.
  for (const char* ending : {"phx_close", "phx_error"}) {
    router->subscribe("t", &receiver, replies, 4);
    router->NotifyMessage(msg("t", ending, 4, 4));
    router->NotifyMessage(msg("t", "after"));  // the topic is forgotten until subscribed again
    router->NotifyMessage(msg("t", "phx_reply", 4, 4));
    EXPECT_EQ(receiver.Take(),
              std::vector<std::string>{(std::string(ending) == "phx_close" ? "close " : "error ") +
                                       std::string(ending)});
  }
  EXPECT_EQ(answered, std::vector<int64_t>{4});
}

TEST(ReplyRouterTest, SubscribeReplaceAndForget) {
  ReplyRouter replies;
  std::vector<std::string> got;
  // The second subscription under reference 1 replaces the first, and a callback is not removed by
  // firing. Only unsubscribe removes it, so the third reply is dropped.
  replies.subscribe(1, [&](const Message&) { got.push_back("first"); });
  replies.subscribe(1, [&](const Message&) { got.push_back("second"); });
  replies.RouteReply(msg("t", "phx_reply", 1));
  replies.RouteReply(msg("t", "phx_reply", 1));  // callbacks stay
  replies.unsubscribe(1);
  replies.RouteReply(msg("t", "phx_reply", 1));
  EXPECT_EQ(got, (std::vector<std::string>{"second", "second"}));
}

}  // namespace
}  // namespace tandrel::socket
