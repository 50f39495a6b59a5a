/*
 * Manages one topic's membership over a shared transport: it builds join, leave and push messages,
 * stamps them with references from the shared counter and hands them to the transport. A join
 * registers a reply callback on the channel's own reply router. It also subscribes that router and
 * the receiver to the message router under the join reference, so the server's answer reaches
 * HandleJoinReply. The reply moves the state to joined or errored and calls the receiver. `mutex_`
 * covers only the state and the join reference, and is released before routers, transport or
 * receiver are called.
 */
#include "engine/socket/channel.h"

#include "common/log.h"

namespace tandrel::socket {

// The constructor is private, so channels exist only as shared_ptr. SendJoinMessage depends on
// that: weak_from_this would be empty for a channel not owned by a shared_ptr.
std::shared_ptr<Channel> Channel::NewChannel(std::string topic, json::Encodable joinPayload,
                                             std::shared_ptr<Transport> transport,
                                             std::shared_ptr<AtomicRef> refCounter,
                                             std::shared_ptr<MessageRouter> router,
                                             ChannelReceiver* callbacks) {
  return std::shared_ptr<Channel>(new Channel(std::move(topic), std::move(joinPayload),
                                              std::move(transport), std::move(refCounter),
                                              std::move(router), callbacks));
}

Channel::Channel(std::string topic, json::Encodable joinPayload,
                 std::shared_ptr<Transport> transport, std::shared_ptr<AtomicRef> refCounter,
                 std::shared_ptr<MessageRouter> router, ChannelReceiver* callbacks)
    : topic_(std::move(topic)),
      joinPayload_(std::move(joinPayload)),
      transport_(std::move(transport)),
      refCounter_(std::move(refCounter)),
      replyRouter_(NewReplyRouter()),
      messageRouter_(std::move(router)),
      callbacks_(callbacks) {}

ChannelState Channel::state() const {
  MutexLock lock(mutex_);
  return channelState_;
}

void Channel::SetChannelState(ChannelState s) {
  MutexLock lock(mutex_);
  channelState_ = s;
}

void Channel::SendJoinMessage(json::Encodable payload, bool again) {
  int64_t ref, previous;
  {
    MutexLock lock(mutex_);
    // A plain Join while one is still unanswered sends nothing, and returns before a reference is
    // drawn. A rejoin (`again`) passes this check and replaces the pending join reference.
    if (channelState_ == ChannelState::joining && !again) return;
    channelState_ = ChannelState::joining;
    ref = refCounter_->NextRef();
    previous = joinRef_;
    joinRef_ = ref;
  }
  // The earlier join is never answered now; its callback would only linger.
  if (previous) replyRouter_->unsubscribe(previous);
  Message message;
  message.Ref = ref;
  message.JoinRef = ref;
  message.Topic = topic_;
  message.Event = "phx_join";
  message.Payload = std::move(payload);
  std::weak_ptr<Channel> weak = weak_from_this();
  // The callback holds only a weak reference. The reply router is owned by the channel, so a
  // strong capture would keep the channel alive through its own router. A reply that arrives after
  // the channel is gone is ignored.
  replyRouter_->subscribe(ref, [weak](const Message& reply) {
    if (auto self = weak.lock()) self->HandleJoinReply(reply);
  });
  // Subscribed before the join goes out, so that its reply finds the channel.
  messageRouter_->subscribe(topic_, callbacks_, replyRouter_, ref);
  transport_->Push(std::move(message), again);
}

void Channel::HandleJoinReply(const Message& message) {
  auto parsed = json::Parse(message.RawPayload.text);
  // The reply needs a string "status". A "response", if present, must be an object or null. Any
  // other shape is logged and leaves the state unchanged, so the channel stays joining until a
  // rejoin.
  if (!parsed || !parsed->is_object() || !parsed->contains("status") ||
      !(*parsed)["status"].is_string() ||
      (parsed->contains("response") && !(*parsed)["response"].is_object() &&
       !(*parsed)["response"].is_null())) {
    Log("Error decoding the join reply of " + topic_);
    return;
  }
  std::string status = (*parsed)["status"].get<std::string>();
  if (status == "ok") {
    SetChannelState(ChannelState::joined);
    callbacks_->OnJoin(message);
  } else if (status == "error") {
    SetChannelState(ChannelState::errored);
    callbacks_->OnJoinError(message);
  } else {
    // A status other than "ok" or "error" is only logged. The state stays joining and no receiver
    // is called.
    json::Value response = parsed->value("response", json::Value());
    Log("unexpected join reply topic=" + topic_ + " status=" + status +
        " response=" + response.dump());
  }
}

void Channel::Leave(json::Encodable payload, bool first) {
  Message message;
  message.Ref = refCounter_->NextRef();
  message.Topic = topic_;
  message.Event = "phx_leave";
  message.Payload = std::move(payload);
  transport_->Push(std::move(message), first);
}

void Channel::Push(const std::string& event, json::Encodable payload) {
  Message message;
  message.Ref = refCounter_->NextRef();
  message.Topic = topic_;
  message.Event = event;
  message.Payload = std::move(payload);
  transport_->Push(std::move(message));
}

void Channel::Rejoin(std::optional<json::Encodable> payload) {
  // A closed channel has never sent a join, so there is nothing to rejoin.
  if (state() == ChannelState::closed) return;
  // The leave goes out before the new join, with `first` set. The flag is passed to the transport
  // unchanged.
  Leave({}, true);
  SendJoinMessage(payload ? std::move(*payload) : joinPayload_, true);
}

}  // namespace tandrel::socket
