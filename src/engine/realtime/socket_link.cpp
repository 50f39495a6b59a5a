#include "engine/realtime/socket_link.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "engine/logger/utils.h"
#include "engine/proxy/proxy.h"
#include "engine/socket/client.h"

namespace tandrel::realtime {

namespace {

// How long an idle link closing on purpose waits for its last frames to be written.
constexpr Duration kIdleLinkFlushWait = std::chrono::seconds(2);

// The options with the environment's URL, proxy and clock where they name none.
SocketLinkOptions WithEnvironment(SocketLinkOptions options) {
  // A link built alone dials on its own connection: it needs no HTTP client.
  if (!options.env) options.env = NewEnvWithoutHTTPClients({});
  if (!options.url) {
    options.url = [env = options.env](std::string_view connectionID) {
      return SocketServerURL(*env, connectionID);
    };
  }
  if (!options.transport.proxy) options.transport.proxy = proxy::SelectionOf(options.env->proxy);
  if (!options.transport.clock) options.transport.clock = options.env->clock;
  return options;
}

}  // namespace

std::shared_ptr<SocketLink> NewSocketLink(SocketLinkOptions options) {
  return std::make_shared<SocketLink>(std::move(options));
}

SocketLink::SocketLink(SocketLinkOptions options)
    : options_(WithEnvironment(std::move(options))) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

SocketLink::~SocketLink() { Shutdown(); }

void SocketLink::SetDelivery(DeliverFunc deliver) {
  MutexLock lock(mutex_);
  deliver_ = std::move(deliver);
}

std::shared_ptr<socket::Client> SocketLink::EnsureClientLocked() {
  if (!client_ && !ctx_->Done()) {
    client_ = socket::NewClient(this, options_.transport);
    client_->Connect(options_.url);
  }
  return client_;
}

void SocketLink::Connect(TokenRenewFunc renew, TokenDueFunc due) {
  MutexLock lock(mutex_);
  if (!renew_) {
    renew_ = std::move(renew);
    due_ = std::move(due);
  }
  EnsureClientLocked();
}

void SocketLink::Join(const std::string& jobID, const std::string& topic) {
  MutexLock lock(mutex_);
  // A link closed while idle is made again for the new subscriber.
  EnsureClientLocked();
  auto [it, added] = subscribers_.try_emplace(topic);
  it->second.insert(jobID);
  // Queued under the lock, so that the wire sees joins and leaves in subscription order.
  if (added) QueueOp({Op::Kind::join, topic, "", {}});
}

void SocketLink::Leave(const std::string& jobID, const std::string& topic) {
  MutexLock lock(mutex_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end() || it->second.erase(jobID) == 0 || !it->second.empty()) return;
  subscribers_.erase(it);
  QueueOp({Op::Kind::leave, topic, "", {}});
  if (subscribers_.empty()) QueueOp({Op::Kind::closeIfIdle, "", "", {}});
}

void SocketLink::Push(const std::string& topic, const std::string& event,
                      json::Encodable payload) {
  QueueOp({Op::Kind::push, topic, event, std::move(payload)});
}

std::string SocketLink::ConnectionID() {
  MutexLock lock(mutex_);
  return client_ ? client_->ConnectionID() : "";
}

void SocketLink::QueueOp(Op o) {
  {
    MutexLock lock(opsMu_);
    if (ctx_->Done()) return;
    if (o.kind == Op::Kind::push) {
      // A server that stopped reading holds the sender; progress is not worth unbounded memory.
      if (pendingPushes_ >= options_.maxPendingPushes) {
        if (!std::exchange(pushesDropped_, true)) {
          Log("The realtime link is held up: dropping progress updates until it moves again");
        }
        return;
      }
      ++pendingPushes_;
    }
    ops_.push_back(std::move(o));
    if (std::exchange(sending_, true)) return;
    tasks_.Add();
  }
  // The sender captures only `this`: Shutdown waits for it.
  Go([this] {
    SendOps();
    tasks_.Done();
  });
}

void SocketLink::SendOps() {
  for (;;) {
    Op o;
    {
      MutexLock lock(opsMu_);
      if (ops_.empty() || ctx_->Done()) {
        ops_.clear();
        pendingPushes_ = 0;
        sending_ = false;
        return;
      }
      o = std::move(ops_.front());
      ops_.pop_front();
      if (o.kind == Op::Kind::push) {
        --pendingPushes_;
        if (pendingPushes_ == 0) pushesDropped_ = false;
      }
    }
    RunOp(o);
  }
}

void SocketLink::RunOp(Op& o) {
  std::shared_ptr<socket::Client> client;
  {
    MutexLock lock(mutex_);
    client = client_;
    if (o.kind == Op::Kind::closeIfIdle) {
      if (!subscribers_.empty()) return;
      client_.reset();
    }
  }
  if (!client) return;
  switch (o.kind) {
    case Op::Kind::join:
      if (auto joined = client->Join(this, o.topic, json::Value::object()); !joined) {
        Log("Failed to join " + logger::EscapeForLog(o.topic) + ": " + joined.error().Message());
      }
      return;
    case Op::Kind::leave:
      client->Leave(o.topic);
      return;
    case Op::Kind::push:
      client->Push(o.topic, o.event, std::move(o.payload));
      return;
    case Op::Kind::closeIfIdle:
      // Closed on a task of its own: the shutdown waits for the client's tasks, and the sender
      // goes on meanwhile.
      tasks_.Add();
      Go([this, client = std::move(client)]() mutable {
        // The leave just queued goes out first; Shutdown would drop it.
        client->Flush(kIdleLinkFlushWait);
        client->Shutdown();
        client.reset();
        tasks_.Done();
      });
      return;
  }
}

void SocketLink::Shutdown() {
  cancel_();
  std::shared_ptr<socket::Client> client;
  {
    MutexLock lock(mutex_);
    client = std::move(client_);
  }
  // Ends a push the sender may be waiting in; the sender then sees the link's end.
  if (client) client->Shutdown();
  tasks_.Wait();
}

void SocketLink::OnDisconnect(int code, const std::optional<Error>&) {
  if (code != 1000) return;
  TokenRenewFunc renew;
  TokenDueFunc due;
  {
    MutexLock lock(mutex_);
    renew = renew_;
    due = due_;
  }
  // Runs on the transport's reconnect task, before the next dial builds its URL.
  if (renew && due && due()) renew(ctx_);
}

void SocketLink::OnJoinError(const socket::Message& message) {
  Log("The realtime server refused to join " + logger::EscapeForLog(message.Topic));
}

void SocketLink::OnMessage(const socket::Message& message) {
  std::vector<std::string> jobIDs;
  DeliverFunc deliver;
  {
    MutexLock lock(mutex_);
    auto it = subscribers_.find(message.Topic);
    if (it == subscribers_.end() || !deliver_) return;
    jobIDs.assign(it->second.begin(), it->second.end());
    deliver = deliver_;
  }
  const transfer::RealtimeMessage m{message.Topic, message.Event, message.RawPayload.text};
  for (const auto& id : jobIDs) deliver(id, m);
}

}  // namespace tandrel::realtime
