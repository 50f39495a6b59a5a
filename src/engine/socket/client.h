// Client: the realtime link as the rest of the helper sees it, one per upload manager.
//
// It owns the transport (made by the first Connect), the message router, the reference counter
// and a table of channels by topic. Connect returns at once: until the connection stands, what
// is pushed waits in the transport's buffer. Join sends a channel's join (an existing channel
// that is not closed is returned as it is), Leave sends the leave and forgets the channel, Push
// publishes an event on a joined topic as {"connection_id", "data", "type"} (pushes to topics
// not joined are dropped). After every reconnect all channels are joined again.
//
// Any task may call any operation. `mutex_` guards the transport pointer and the channel table;
// a channel's own lock is taken inside it, and neither is held while a message is pushed. The
// receivers given to NewClient and Join must outlive the client. Destroying the client ends the
// connection and waits for every task of the link: nothing is left running.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "engine/socket/channel.h"
#include "engine/socket/message_router.h"
#include "engine/socket/receivers.h"
#include "engine/socket/transport.h"

namespace tandrel::socket {

class Client {
 public:
  explicit Client(ConnectionReceiver* receiver, TransportOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes the transport on the first call and connects it in the background.
  void Connect(std::function<std::string(std::string_view connectionID)> getSocketServerURL);
  // Error "transport not provided" before the first Connect.
  Result<std::shared_ptr<Channel>> Join(ChannelReceiver* receiver, const std::string& topic,
                                        json::Encodable payload);
  void Push(const std::string& topic, const std::string& event, json::Encodable data);
  void Leave(const std::string& topic);
  // Waits until what was pushed, joined or left before it is written, at most `max`; a link
  // closed on purpose calls it before Shutdown, so that its last leave reaches the server.
  void Flush(Duration max);
  // Ends the link: dials and retries stop, the connection closes, pushes still waiting are
  // dropped, and every task of the link has ended when it returns. Later calls of any operation
  // send nothing. The destructor calls it.
  void Shutdown();

  // The transport's connection ID; empty before the first Connect.
  std::string ConnectionID() const;

 private:
  void OnReconnect();

  ConnectionReceiver* const receiver_;
  const TransportOptions options_;
  const std::shared_ptr<MessageRouter> messageRouter_ = NewMessageRouter();
  const std::shared_ptr<AtomicRef> refCounter_ = std::make_shared<AtomicRef>();

  // Taken before a channel's own lock.
  mutable Mutex mutex_;
  std::shared_ptr<Transport> transport_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels_ GUARDED_BY(mutex_);
};

std::unique_ptr<Client> NewClient(ConnectionReceiver* receiver, TransportOptions options = {});

}  // namespace tandrel::socket
