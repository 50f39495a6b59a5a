// SocketLink: the product's realtime link, on the socket client (Phoenix channels over a
// websocket), one per upload manager.
//
// The socket client is made by the first Connect or Join and connects in the background; jobs
// subscribe to topics with a set of job IDs per topic, so two jobs on one project share one
// join and the last one to leave sends the leave. Joins, leaves and pushes are queued in call
// order and sent by one sender task, never on the caller: the client's Push waits for its write
// task while connected, and a server that stops reading would otherwise hold the caller. While
// the sender is held, at most maxPendingPushes pushes wait; later ones are dropped with one log
// line. When the last topic is left the client is shut down on a task of its own once its queued
// frames are written (or after 2 seconds). A normal closure (1000) with an access token due for
// renewal renews it on the client's reconnect task, before the next dial builds its URL.
//
// Concurrency: any task may call any operation. mutex_ guards the client and the subscriptions;
// opsMu_ (a leaf, taken inside mutex_) guards the sender's queue. Neither is held while the
// client is called or a message is delivered. Shutdown (also run by the destructor) ends the
// client, the sender and the closing of idle clients before it returns.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/task.h"
#include "engine/env/env.h"
#include "engine/socket/receivers.h"
#include "engine/socket/transport_options.h"
#include "engine/transfer/realtime_link.h"

namespace tandrel::socket {
class Client;
}

namespace tandrel::realtime {

struct SocketLinkOptions {
  // The socket URL, access token, proxy and clock come from here; null: an environment of its
  // own with the product's settings.
  EnvPtr env;
  // The socket URL for each dial; empty: SocketServerURL of the environment, with the access
  // token of that moment.
  std::function<std::string(std::string_view connectionID)> url;
  // Its proxy selection and clock, when empty, are the environment's.
  socket::TransportOptions transport;
  // Pushes waiting for the sender at most; while it is held up, further pushes are dropped.
  size_t maxPendingPushes = 4096;
};

class SocketLink final : public transfer::RealtimeLink,
                         public socket::ConnectionReceiver,
                         public socket::ChannelReceiver {
 public:
  explicit SocketLink(SocketLinkOptions options = {});
  ~SocketLink() override;
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  // transfer::RealtimeLink.
  void SetDelivery(DeliverFunc deliver) override;
  void Connect(TokenRenewFunc renew, TokenDueFunc due) override;
  void Join(const std::string& jobID, const std::string& topic) override;
  void Leave(const std::string& jobID, const std::string& topic) override;
  void Push(const std::string& topic, const std::string& event, json::Encodable payload) override;
  std::string ConnectionID() override;
  void Shutdown() override;

  // socket::ConnectionReceiver and socket::ChannelReceiver: called by the client's own tasks.
  void OnConnect() override {}
  void OnDisconnect(int code, const std::optional<Error>& err) override;
  void OnChannelClose(const socket::Message&) override {}
  void OnJoin(const socket::Message&) override {}
  void OnJoinError(const socket::Message& message) override;
  // Hands the message to every job subscribed to its topic.
  void OnMessage(const socket::Message& message) override;

 private:
  // One wire operation, run in order by the sender task.
  struct Op {
    enum class Kind { join, leave, push, closeIfIdle } kind;
    std::string topic;
    std::string event;
    json::Encodable payload;
  };
  std::shared_ptr<socket::Client> EnsureClientLocked() REQUIRES(mutex_);
  void QueueOp(Op o) EXCLUDES(opsMu_);
  void SendOps();
  void RunOp(Op& o);

  const SocketLinkOptions options_;
  ContextPtr ctx_;  // ends with Shutdown
  CancelFunc cancel_;

  Mutex mutex_;
  std::shared_ptr<socket::Client> client_ GUARDED_BY(mutex_);
  // The jobs subscribed to each topic; a topic without subscribers has no entry.
  std::unordered_map<std::string, std::unordered_set<std::string>> subscribers_
      GUARDED_BY(mutex_);
  DeliverFunc deliver_ GUARDED_BY(mutex_);
  TokenRenewFunc renew_ GUARDED_BY(mutex_);
  TokenDueFunc due_ GUARDED_BY(mutex_);

  Mutex opsMu_ ACQUIRED_AFTER(mutex_);
  std::deque<Op> ops_ GUARDED_BY(opsMu_);
  size_t pendingPushes_ GUARDED_BY(opsMu_) = 0;
  bool sending_ GUARDED_BY(opsMu_) = false;        // the sender task runs
  bool pushesDropped_ GUARDED_BY(opsMu_) = false;  // logged once per hold-up
  WaitGroup tasks_;  // the sender task and the closing of idle clients
};

std::shared_ptr<SocketLink> NewSocketLink(SocketLinkOptions options = {});

}  // namespace tandrel::realtime
