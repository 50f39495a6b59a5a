// Channel: one Phoenix topic joined through a socket client.
//
// Join sends "phx_join" and tracks its reply: "ok" makes the channel joined (OnJoin), "error"
// errored (OnJoinError). Leave sends "phx_leave", Push sends an event on the topic. Rejoin, run
// by the client after every reconnect, sends a leave and a new join with the first join's
// payload; a channel still waiting for its join reply (the connection broke first) is joined
// again too, so it never stays unjoined.
//
// States: closed (new) -> joining -> joined | errored; a rejoin goes back to joining.
// Any task may call any operation. `mutex_` guards the state and the join reference; it is never
// held while a message is pushed or a receiver is called.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "common/mutex.h"
#include "engine/socket/message.h"
#include "engine/socket/message_router.h"
#include "engine/socket/receivers.h"
#include "engine/socket/reply_router.h"
#include "engine/socket/transport.h"

namespace tandrel::socket {

enum class ChannelState { closed, joining, joined, errored };

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Made by the client's Join; `callbacks` must outlive the channel's routing.
  static std::shared_ptr<Channel> NewChannel(std::string topic, json::Encodable joinPayload,
                                             std::shared_ptr<Transport> transport,
                                             std::shared_ptr<AtomicRef> refCounter,
                                             std::shared_ptr<MessageRouter> router,
                                             ChannelReceiver* callbacks);

  void Join(json::Encodable payload) { SendJoinMessage(std::move(payload), false); }
  void Leave(json::Encodable payload = {}, bool first = false);
  void Push(const std::string& event, json::Encodable payload);
  // A leave and a join with `payload`, or with the first join's payload when none is given.
  void Rejoin(std::optional<json::Encodable> payload = std::nullopt);

  ChannelState state() const;
  const std::string& topic() const { return topic_; }

 private:
  Channel(std::string topic, json::Encodable joinPayload, std::shared_ptr<Transport> transport,
          std::shared_ptr<AtomicRef> refCounter, std::shared_ptr<MessageRouter> router,
          ChannelReceiver* callbacks);
  // Sends a join unless one is awaiting its reply (`again`: a rejoin, which sends one anyway).
  void SendJoinMessage(json::Encodable payload, bool again);
  void HandleJoinReply(const Message& message);
  void SetChannelState(ChannelState s);

  const std::string topic_;
  const json::Encodable joinPayload_;
  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<AtomicRef> refCounter_;
  const std::shared_ptr<ReplyRouter> replyRouter_;
  const std::shared_ptr<MessageRouter> messageRouter_;
  ChannelReceiver* const callbacks_;

  mutable Mutex mutex_;  // a leaf lock
  int64_t joinRef_ GUARDED_BY(mutex_) = 0;
  ChannelState channelState_ GUARDED_BY(mutex_) = ChannelState::closed;
};

}  // namespace tandrel::socket
