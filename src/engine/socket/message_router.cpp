#include "engine/socket/message_router.h"


namespace tandrel::socket {

void messageRouter::subscribe(const std::string& topic, ChannelReceiver* receiver,
                              std::shared_ptr<replyRouter> replies, int64_t joinRef) {
  WriterMutexLock lock(mutex_);
  topicReceivers_[topic] = topicReceiver{receiver, std::move(replies), joinRef};
}

void messageRouter::unsubscribeJoin(const std::string& topic, int64_t joinRef) {
  WriterMutexLock lock(mutex_);
  auto it = topicReceivers_.find(topic);
  if (it != topicReceivers_.end() && it->second.joinRef == joinRef) topicReceivers_.erase(it);
}

void messageRouter::unsubscribe(const std::string& topic) {
  WriterMutexLock lock(mutex_);
  topicReceivers_.erase(topic);
}

void messageRouter::notifyMessage(const Message& message) {
  topicReceiver entry;
  {
    ReaderMutexLock lock(mutex_);
    auto it = topicReceivers_.find(message.Topic);
    if (it == topicReceivers_.end()) return;
    entry = it->second;
  }
  const std::string& event = message.Event;
  bool ending = event == "phx_close" || event == "phx_error";
  if (ending && message.JoinRef != 0 && entry.joinRef != 0 && message.JoinRef != entry.joinRef) {
    return;
  }
  if (event == "phx_reply") {
    if (entry.replies) entry.replies->routeReply(message);
  } else if (event == "phx_join") {
    entry.channelReceiver->OnJoin(message);
  } else if (event == "phx_close") {
    entry.channelReceiver->OnChannelClose(message);
    unsubscribeJoin(message.Topic, entry.joinRef);
  } else if (event == "phx_error") {
    entry.channelReceiver->OnJoinError(message);
    unsubscribeJoin(message.Topic, entry.joinRef);
  } else {
    entry.channelReceiver->OnMessage(message);
  }
}

}  // namespace tandrel::socket
