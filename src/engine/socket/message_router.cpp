/*
 * Routes each incoming message to the receiver subscribed to its topic, dispatching by event. A
 * topic has one subscription at a time, and subscribe replaces it. NotifyMessage copies the entry
 * under the reader lock and calls the receiver without the lock held. UnsubscribeJoin removes an
 * entry only if its join reference still matches.
 */
#include "engine/socket/message_router.h"


namespace tandrel::socket {

void MessageRouter::subscribe(const std::string& topic, ChannelReceiver* receiver,
                              std::shared_ptr<ReplyRouter> replies, int64_t joinRef) {
  WriterMutexLock lock(mutex_);
  // Replaces any earlier subscription for the topic.
  topicReceivers_[topic] = TopicReceiver{receiver, std::move(replies), joinRef};
}

void MessageRouter::UnsubscribeJoin(const std::string& topic, int64_t joinRef) {
  WriterMutexLock lock(mutex_);
  auto it = topicReceivers_.find(topic);
  // A stale join reference leaves a newer subscription in place.
  if (it != topicReceivers_.end() && it->second.joinRef == joinRef) topicReceivers_.erase(it);
}

void MessageRouter::unsubscribe(const std::string& topic) {
  WriterMutexLock lock(mutex_);
  topicReceivers_.erase(topic);
}

void MessageRouter::NotifyMessage(const Message& message) {
  TopicReceiver entry;
  {
    ReaderMutexLock lock(mutex_);
    auto it = topicReceivers_.find(message.Topic);
    if (it == topicReceivers_.end()) return;
    entry = it->second;
  }
  const std::string& event = message.Event;
  bool ending = event == "phx_close" || event == "phx_error";
  // A close or error for an older join is ignored when both join references are known.
  if (ending && message.JoinRef != 0 && entry.joinRef != 0 && message.JoinRef != entry.joinRef) {
    return;
  }
  if (event == "phx_reply") {
    if (entry.replies) entry.replies->RouteReply(message);
  } else if (event == "phx_join") {
    entry.channelReceiver->OnJoin(message);
  } else if (event == "phx_close") {
    entry.channelReceiver->OnChannelClose(message);
    // Removal uses the join reference that was dispatched, so a re-subscription made during the
    // callback is kept.
    UnsubscribeJoin(message.Topic, entry.joinRef);
  } else if (event == "phx_error") {
    entry.channelReceiver->OnJoinError(message);
    UnsubscribeJoin(message.Topic, entry.joinRef);
  } else {
    entry.channelReceiver->OnMessage(message);
  }
}

}  // namespace tandrel::socket
