// RealtimeLink: the realtime channels of one manager's jobs, as the transfer core sees them.
//
// Jobs subscribe to topics by job ID; the link joins a topic for its first subscriber and leaves
// it after the last one, publishes on joined topics, and hands every message of a topic to each
// of its subscribers through the delivery function of the manager that owns the link. How the
// link is carried (a websocket, for the product) is the implementation's business; it is made at
// assembly and given to the manager, which calls SetDelivery once and Shutdown when it goes.
//
// Any task may call any operation; none of them waits for the wire, so a link that is down never
// holds up a job, the progress loop or a scheduling pass. Delivery runs on the link's own tasks,
// several at once, never under a lock of the link. After Shutdown nothing is sent or delivered.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "engine/transfer/driver.h"

namespace tandrel::transfer {

class RealtimeLink {
 public:
  // Hands `message` to the job with `jobID` (the manager skips jobs that have ended).
  using DeliverFunc = std::function<void(const std::string& jobID, const RealtimeMessage& message)>;
  // Renews the access token; returns when the renewal has ended or `ctx` has.
  using TokenRenewFunc = std::function<void(const ContextPtr& ctx)>;
  // True when the current access token is due for renewal.
  using TokenDueFunc = std::function<bool()>;

  virtual ~RealtimeLink() = default;

  // Set once, by the owning manager, before any job subscribes.
  virtual void SetDelivery(DeliverFunc deliver) = 0;
  // Opens the link (in the background) unless it is open. The first call's functions stay for
  // the link's life: a normal closure by the server with a token due for renewal renews it before
  // the link reconnects.
  virtual void Connect(TokenRenewFunc renew, TokenDueFunc due) = 0;
  // Subscribes the job to the topic; the first subscriber's join goes out.
  virtual void Join(const std::string& jobID, const std::string& topic) = 0;
  // Unsubscribes the job; the last subscriber's leave goes out, and without any topic left the
  // link closes (the next Join opens it again).
  virtual void Leave(const std::string& jobID, const std::string& topic) = 0;
  // Publishes `event` with `payload` on a joined topic; kept while the link is down.
  virtual void Push(const std::string& topic, const std::string& event,
                    json::Encodable payload) = 0;
  // The open link's connection ID; empty when it is closed.
  virtual std::string ConnectionID() = 0;
  // Closes the link for good; returns when none of its tasks runs any more.
  virtual void Shutdown() = 0;
};

}  // namespace tandrel::transfer
