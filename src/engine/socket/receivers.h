// The two interfaces through which the realtime link reports to its owner.
//
// ChannelReceiver gets the messages of the topics it joined: join outcomes, the server's closing
// of a channel, and every other event. ConnectionReceiver is told when a connection stands and
// when it has ended. Both are called from the link's own tasks, several at once, never under a
// lock of the link; an implementation guards its own state.
#pragma once

#include <optional>

#include "common/error.h"
#include "engine/socket/message.h"

namespace tandrel::socket {

class ChannelReceiver {
 public:
  virtual ~ChannelReceiver() = default;
  virtual void OnChannelClose(const Message& message) = 0;
  virtual void OnJoin(const Message& message) = 0;
  virtual void OnJoinError(const Message& message) = 0;
  virtual void OnMessage(const Message& message) = 0;
};

class ConnectionReceiver {
 public:
  virtual ~ConnectionReceiver() = default;
  virtual void OnConnect() = 0;
  // `code` is the close code the server sent when it ended the connection with a close message,
  // else 0. `err` says why the connection ended.
  virtual void OnDisconnect(int code, const std::optional<Error>& err) = 0;
};

}  // namespace tandrel::socket
