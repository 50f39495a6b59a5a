// The manager's realtime link: the socket client, channel subscriptions of jobs, the sender task
// and token renewal on a normal closure.
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "engine/logger/utils.h"
#include "engine/socket/client.h"
#include "engine/transfer/manager.h"

namespace tandrel::transfer {

namespace {
// How long an idle link closing on purpose waits for its last frames to be written.
constexpr Duration kIdleLinkFlushWait = std::chrono::seconds(2);
}  // namespace

std::shared_ptr<socket::Client> Manager::ensureSocketClientLocked() {
  if (!SocketClient_ && !ctx_->Done()) {
    SocketClient_ = socket::NewClient(this, socketOptions_.transport);
    SocketClient_->Connect(socketOptions_.url);
  }
  return SocketClient_;
}

void Manager::ConnectToSocket(TokenRenewFunc tokenRenewFunc, TokenDueFunc tokenDueFunc) {
  MutexLock lock(socketMutex_);
  if (!tokenRenewFunc_) {
    tokenRenewFunc_ = std::move(tokenRenewFunc);
    tokenDueFunc_ = std::move(tokenDueFunc);
  }
  ensureSocketClientLocked();
}

void Manager::JoinSocketChannel(const std::string& jobID, const std::string& topic) {
  MutexLock lock(socketMutex_);
  // A link closed while idle is made again for the new subscriber.
  ensureSocketClientLocked();
  auto [it, added] = socketSubscribers_.try_emplace(topic);
  it->second.insert(jobID);
  // Queued under the lock, so that the wire sees joins and leaves in subscription order.
  if (added) queueSocketOp({socketOp::Kind::join, topic, "", {}});
}

void Manager::LeaveSocketChannel(const std::string& jobID, const std::string& topic) {
  MutexLock lock(socketMutex_);
  auto it = socketSubscribers_.find(topic);
  if (it == socketSubscribers_.end() || it->second.erase(jobID) == 0 || !it->second.empty()) {
    return;
  }
  socketSubscribers_.erase(it);
  queueSocketOp({socketOp::Kind::leave, topic, "", {}});
  if (socketSubscribers_.empty()) queueSocketOp({socketOp::Kind::closeIfIdle, "", "", {}});
}

void Manager::PushToSocketChannel(const std::string& topic, const std::string& event,
                                  json::Encodable payload) {
  queueSocketOp({socketOp::Kind::push, topic, event, std::move(payload)});
}

std::string Manager::SocketConnectionID() {
  MutexLock lock(socketMutex_);
  return SocketClient_ ? SocketClient_->ConnectionID() : "";
}

void Manager::queueSocketOp(socketOp op) {
  {
    MutexLock lock(socketOpsMu_);
    if (ctx_->Done()) return;
    if (op.kind == socketOp::Kind::push) {
      // A server that stopped reading holds the sender; progress is not worth unbounded memory.
      if (pendingPushes_ >= socketOptions_.maxPendingPushes) {
        if (!std::exchange(pushesDropped_, true)) {
          Log("The realtime link is held up: dropping progress updates until it moves again");
        }
        return;
      }
      ++pendingPushes_;
    }
    socketOps_.push_back(std::move(op));
    if (std::exchange(socketSending_, true)) return;
    socketTasks_.Add();
  }
  // The sender captures only `this`: the manager waits for it before it goes.
  Go([this] {
    sendSocketOps();
    socketTasks_.Done();
  });
}

void Manager::sendSocketOps() {
  for (;;) {
    socketOp op;
    {
      MutexLock lock(socketOpsMu_);
      if (socketOps_.empty() || ctx_->Done()) {
        socketOps_.clear();
        pendingPushes_ = 0;
        socketSending_ = false;
        return;
      }
      op = std::move(socketOps_.front());
      socketOps_.pop_front();
      if (op.kind == socketOp::Kind::push) {
        --pendingPushes_;
        if (pendingPushes_ == 0) pushesDropped_ = false;
      }
    }
    runSocketOp(op);
  }
}

void Manager::runSocketOp(socketOp& op) {
  std::shared_ptr<socket::Client> client;
  {
    MutexLock lock(socketMutex_);
    client = SocketClient_;
    if (op.kind == socketOp::Kind::closeIfIdle) {
      if (!socketSubscribers_.empty()) return;
      SocketClient_.reset();
    }
  }
  if (!client) return;
  switch (op.kind) {
    case socketOp::Kind::join:
      if (auto joined = client->Join(this, op.topic, json::Value::object()); !joined) {
        Log("Failed to join " + logger::EscapeForLog(op.topic) + ": " + joined.error().Message());
      }
      return;
    case socketOp::Kind::leave:
      client->Leave(op.topic);
      return;
    case socketOp::Kind::push:
      client->Push(op.topic, op.event, std::move(op.payload));
      return;
    case socketOp::Kind::closeIfIdle:
      // Closed on a task of its own: the shutdown waits for the link's tasks, and the sender
      // goes on meanwhile.
      socketTasks_.Add();
      Go([this, client = std::move(client)]() mutable {
        // The leave just queued goes out first; Shutdown would drop it.
        client->Flush(kIdleLinkFlushWait);
        client->Shutdown();
        client.reset();
        socketTasks_.Done();
      });
      return;
  }
}

void Manager::shutdownSocket() {
  std::shared_ptr<socket::Client> client;
  {
    MutexLock lock(socketMutex_);
    client = std::move(SocketClient_);
  }
  // Ends a push the sender may be waiting in; the sender then sees the manager's end.
  if (client) client->Shutdown();
  socketTasks_.Wait();
}

void Manager::OnDisconnect(int code, const std::optional<Error>&) {
  if (code != 1000) return;
  TokenRenewFunc renew;
  TokenDueFunc due;
  {
    MutexLock lock(socketMutex_);
    renew = tokenRenewFunc_;
    due = tokenDueFunc_;
  }
  // Runs on the transport's reconnect task, before the next dial builds its URL.
  if (renew && due && due()) renew(ctx_);
}

void Manager::OnJoinError(const socket::Message& message) {
  Log("The realtime server refused to join " + logger::EscapeForLog(message.Topic));
}

void Manager::OnMessage(const socket::Message& message) {
  std::vector<std::string> jobIDs;
  {
    MutexLock lock(socketMutex_);
    auto it = socketSubscribers_.find(message.Topic);
    if (it == socketSubscribers_.end()) return;
    jobIDs.assign(it->second.begin(), it->second.end());
  }
  const RealtimeMessage m{message.Topic, message.Event, message.RawPayload.text};
  for (const auto& id : jobIDs) {
    if (auto job = GetJobByID(id)) job->OnRealtimeMessage(m);
  }
}

}  // namespace tandrel::transfer
