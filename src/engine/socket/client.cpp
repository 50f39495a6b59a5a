/*
 * Holds one socket link: a transport created lazily, one message router and one reference counter
 * shared by all channels, and a topic-to-channel table. Connect creates the transport and must
 * come before Join. Client-level Push and Leave look the channel up under `mutex_`. They then act
 * on it after releasing the lock, so transport pushes and channel locks are never taken under it.
 * The transport's reconnect hook calls OnReconnect, which rejoins every channel in the table.
 */
#include "engine/socket/client.h"

namespace tandrel::socket {

namespace {

// The payload of a pushed event; members in the byte order of their keys.
struct PushPayload {
  std::string connectionID;
  json::Encodable data;
  std::string type;
  template <class V>
  void JsonFields(V& v) {
    // The fields are visited in this order, and each becomes the named key of the encoded object.
    v("connection_id", connectionID);
    v("data", data);
    v("type", type);
  }
};

}  // namespace

std::unique_ptr<Client> NewClient(ConnectionReceiver* receiver, TransportOptions options) {
  return std::make_unique<Client>(receiver, std::move(options));
}

Client::Client(ConnectionReceiver* receiver, TransportOptions options)
    : receiver_(receiver), options_(std::move(options)) {}

Client::~Client() { Shutdown(); }

void Client::Shutdown() {
  std::shared_ptr<Transport> t;
  {
    MutexLock lock(mutex_);
    // Only the pointer is copied under the lock. Shutdown waits for the link's tasks, and one of
    // them may be in OnReconnect waiting for `mutex_`.
    t = transport_;
  }
  if (t) t->Shutdown();
}

void Client::Flush(Duration max) {
  std::shared_ptr<Transport> t;
  {
    MutexLock lock(mutex_);
    t = transport_;
  }
  if (t) t->Drain(max);
}

void Client::Connect(std::function<std::string(std::string_view)> getSocketServerURL) {
  std::shared_ptr<Transport> t;
  {
    MutexLock lock(mutex_);
    if (!transport_) {
      transport_ = std::make_shared<Transport>(std::move(getSocketServerURL), messageRouter_,
                                               receiver_, options_);
      // The hook captures `this` raw. It rejoins all channels each time the transport reconnects.
      transport_->SetOnReconnect([this] { OnReconnect(); });
    }
    t = transport_;
  }
  t->ConnectInBackground();
}

Result<std::shared_ptr<Channel>> Client::Join(ChannelReceiver* receiver, const std::string& topic,
                                              json::Encodable payload) {
  // Under the lock, so that two joins of one topic never both send a join.
  MutexLock lock(mutex_);
  if (!transport_) return std::unexpected(Error("transport not provided"));
  // An existing channel in any state but closed is returned as is, errored ones included. So a
  // refused topic is not tried again until it is left.
  if (auto it = channels_.find(topic);
      it != channels_.end() && it->second->state() != ChannelState::closed) {
    return it->second;
  }
  auto channel =
      Channel::NewChannel(topic, payload, transport_, refCounter_, messageRouter_, receiver);
  channels_[topic] = channel;
  channel->Join(std::move(payload));
  return channel;
}

void Client::Push(const std::string& topic, const std::string& event, json::Encodable data) {
  std::shared_ptr<Channel> channel;
  std::string connectionID;
  {
    MutexLock lock(mutex_);
    auto it = channels_.find(topic);
    if (it == channels_.end()) return;
    channel = it->second;
    // `transport_` is set here: a channel can only enter the table through Join, after its
    // transport check.
    connectionID = transport_->ConnectionID();
  }
  channel->Push(event, PushPayload{connectionID, std::move(data), event});
}

void Client::Leave(const std::string& topic) {
  std::shared_ptr<Channel> channel;
  {
    MutexLock lock(mutex_);
    auto it = channels_.find(topic);
    if (it == channels_.end()) return;
    // The entry is removed before the leave is sent. Later Push calls for the topic are dropped,
    // and a new Join creates a new channel.
    channel = std::move(it->second);
    channels_.erase(it);
  }
  channel->Leave();
}

std::string Client::ConnectionID() const {
  MutexLock lock(mutex_);
  return transport_ ? transport_->ConnectionID() : "";
}

void Client::OnReconnect() {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    MutexLock lock(mutex_);
    // The channels are copied out so Rejoin runs without `mutex_`. Rejoin pushes, and channels may
    // be added or left meanwhile.
    for (const auto& [topic, channel] : channels_) channels.push_back(channel);
  }
  for (const auto& channel : channels) channel->Rejoin();
}

}  // namespace tandrel::socket
