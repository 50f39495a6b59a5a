// transport: the websocket connection of one socket client, kept open for the client's life.
//
// Connect dials the URL that getSocketServerURL builds for each attempt (so a renewed access
// token is used), retrying until it succeeds. While connected, a read task hands every incoming
// message to the message router (each in a task of its own) and a write task writes pushed
// messages and a heartbeat every 30 seconds. Messages pushed while not connected wait in a
// buffer, in push order, and are written once the next connection stands, before anything pushed
// later; of the pushes at most Timing::maxBufferedPushes wait (channel joins and leaves are not
// counted and never dropped), and beyond it the oldest go, with one log line per disconnection:
// the pushes are progress, which later pushes supersede. After any read or write failure, or a
// close from the server, the connection is closed (the receiver hears OnDisconnect with the
// server's close code, or 0), made again after a wait, and the onReconnect hook runs before the
// buffer is written, so that channels are joined again before their messages go out.
//
// Waits: the back-off's steps are 2, 4, 8, 16 and then 30 seconds (RetryDelay), each taken with
// jitter as a random time between half the step and the step (Jittered), so that helpers cut
// off together do not dial again together. Every failed dial takes the next step, and so does a
// connection that ended before it had stood for Timing::stableAfter: a server that accepts and
// at once closes is dialed ever more slowly, not every second. Only a connection that stood that
// long starts the back-off again; after it ends the wait is reconnectDelay (1 s), jittered.
//
// Any task may call Connect, Push and Close. Shutdown (also run by the destructor) ends the
// connection, stops retrying, and waits until every task of the transport has ended; pushes
// still waiting are dropped. `mutex_` guards every field marked so; it is never held while a
// message is handed to the write task or a receiver is called.
//
// The URL carries the access token: it never reaches a log line or an error text.
#pragma once

#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/chan.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/task.h"
#include "engine/socket/connection.h"
#include "engine/socket/message.h"
#include "engine/socket/message_router.h"
#include "engine/socket/receivers.h"
#include "engine/socket/transport_options.h"

namespace tandrel::socket {

// The back-off step before retry number `retries` + 1: min(2^(retries+1) seconds, maxDelay).
Duration RetryDelay(int retries, Duration maxDelay);
// A wait of at most `step`: half of it plus `random` (in [0, 1]) times the other half, in whole
// milliseconds.
Duration Jittered(Duration step, double random);

enum class SocketState { disconnected, connecting, connected };

class Transport {
 public:
  Transport(std::function<std::string(std::string_view connectionID)> getSocketServerURL,
            std::shared_ptr<MessageRouter> router, ConnectionReceiver* receiver,
            TransportOptions options = {});
  ~Transport();

  // Connects, retrying until it succeeds or the transport shuts down; returns at once when
  // another Connect is dialing.
  void Connect();
  // Connect in a task of the transport's own.
  void ConnectInBackground();
  // While connected, waits until the write task takes the message; otherwise buffers it. With
  // `first`, a buffered message goes before those already waiting (the rejoins of a reconnect).
  void Push(Message message, bool first = false);
  // Ends the current connection (nothing when there is none or a dial is under way) and tells
  // the receiver OnDisconnect(closeCode, err).
  void Close(std::optional<Error> err, int closeCode = 0);
  // Waits until everything pushed before it has been written on the connection, at most `max`
  // (or until Shutdown). For a link closed on purpose: Shutdown drops what is still waiting.
  void Drain(Duration max);
  void Shutdown();

  // Runs after every successful reconnect, before the buffered messages are written.
  void SetOnReconnect(std::function<void()> onReconnect);
  const std::string& ConnectionID() const { return connectionID_; }
  SocketState state() const;

 private:
  struct Outgoing {
    int64_t seq;
    Message message;
    // A drain marker, never written: the write task fulfils it when its turn comes.
    std::shared_ptr<std::promise<void>> written = nullptr;
  };

  Result<void> DialOnce();
  void StartTasks(std::shared_ptr<Connection> conn, ContextPtr connCtx);
  void read(std::shared_ptr<Connection> conn, ContextPtr connCtx);
  void write(std::shared_ptr<Connection> conn, ContextPtr connCtx);
  void reconnect(ContextPtr connCtx, Error err, int closeCode);
  void FlushMessageBuffer(const ContextPtr& connCtx);
  void send(Outgoing o, ContextPtr failed);
  // Keeps `o` in its place by seq; beyond maxBufferedPushes the oldest Droppable message goes.
  void BufferMessage(Outgoing o) REQUIRES(mutex_);
  // Whether a buffered message may give way to later ones.
  static bool Droppable(const Outgoing& o);
  // Ends the connection of `connCtx` (any connection when null) if it is the current one; false
  // when there was nothing to end.
  bool CloseConnection(const ContextPtr& connCtx, const std::optional<Error>& err, int closeCode);
  // The next back-off step, jittered.
  Duration WaitUntilRetry();
  Duration WaitUntilRetryLocked() REQUIRES(mutex_);
  // The wait before dialing again after the current connection ended.
  Duration WaitAfterDrop();
  void go(std::function<void()> fn);

  const std::function<std::string(std::string_view)> getSocketServerURL_;
  const std::shared_ptr<MessageRouter> router_;
  ConnectionReceiver* const receiver_;
  const Timing timing_;
  const TimeSourcePtr clock_;  // the waits between dials
  const ProxySelector proxy_;
  const std::function<double()> random_;
  const std::string connectionID_;
  X509_STORE* certificates_ = nullptr;  // owned; read only
  ContextPtr life_;                     // ends at Shutdown
  CancelFunc endLife_;
  Chan<Outgoing> writeChan_;
  std::atomic<int64_t> nextSeq_{0};
  std::atomic<int64_t> nextFirstSeq_{INT64_MIN / 2};
  WaitGroup tasks_;

  // Comes before a context's lock and, as a dial that lost the race with Shutdown cancels its
  // connection under it, before the connection's.
  mutable Mutex mutex_;
  SocketState state_ GUARDED_BY(mutex_) = SocketState::disconnected;
  bool flushing_ GUARDED_BY(mutex_) = false;  // the buffer goes out before new pushes
  bool everConnected_ GUARDED_BY(mutex_) = false;
  std::deque<Outgoing> messageBuffer_ GUARDED_BY(mutex_);  // ordered by seq
  size_t bufferedPushes_ GUARDED_BY(mutex_) = 0;  // of messageBuffer_, those that may be dropped
  bool pushesDropped_ GUARDED_BY(mutex_) = false;  // logged since the last connection
  // Failed attempts since the last connection that stood for Timing::stableAfter.
  int retries_ GUARDED_BY(mutex_) = 0;
  Clock::time_point connectedAt_ GUARDED_BY(mutex_);  // on clock_
  ContextPtr connCtx_ GUARDED_BY(mutex_);  // the current connection's context
  CancelFunc cancel_ GUARDED_BY(mutex_);
  std::function<void()> onReconnect_ GUARDED_BY(mutex_);
};

}  // namespace tandrel::socket
