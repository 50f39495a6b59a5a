// MessageRouter: hands each incoming message to the receiver of its topic. One serves a whole
// client. By event: "phx_join" -> OnJoin; "phx_close" -> OnChannelClose, then the topic is
// forgotten; "phx_error" -> OnJoinError, then the topic is forgotten (a close or error that names
// the join reference of an earlier join of the topic is stale and dropped, so that it cannot end
// a newer join); "phx_reply" -> the topic's
// reply router; anything else -> OnMessage. Messages of topics without an entry are dropped.
//
// Any task may call any operation; NotifyMessage runs concurrently for many messages. `mutex_`
// guards the table and is never held while a receiver is called.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "engine/socket/message.h"
#include "engine/socket/receivers.h"
#include "engine/socket/reply_router.h"

namespace tandrel::socket {

class MessageRouter {
 public:
  // The topic's entry becomes {receiver, replies, joinRef}, replacing an earlier one. The receiver
  // must outlive its entry and any routing already under way.
  void subscribe(const std::string& topic, ChannelReceiver* receiver,
                 std::shared_ptr<ReplyRouter> replies, int64_t joinRef = 0);
  void unsubscribe(const std::string& topic);
  void NotifyMessage(const Message& message);

 private:
  struct TopicReceiver {
    ChannelReceiver* channelReceiver = nullptr;
    std::shared_ptr<ReplyRouter> replies;
    int64_t joinRef = 0;
  };
  // Removes the topic's entry when it is still the one of `joinRef`.
  void UnsubscribeJoin(const std::string& topic, int64_t joinRef);
  mutable ReaderMutex mutex_;
  std::unordered_map<std::string, TopicReceiver> topicReceivers_ GUARDED_BY(mutex_);
};

inline std::shared_ptr<MessageRouter> NewMessageRouter() {
  return std::make_shared<MessageRouter>();
}

}  // namespace tandrel::socket
