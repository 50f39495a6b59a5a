// ReplyRouter: hands each reply to the callback registered under the reference of the message it
// answers. Each channel has its own. Any task may call any operation; `mutex_` guards the table
// and is released before a callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "common/mutex.h"
#include "engine/socket/message.h"

namespace tandrel::socket {

using ReplyCallback = std::function<void(const Message&)>;

class ReplyRouter {
 public:
  // Stores `callback` under `ref`, replacing an earlier one.
  void subscribe(int64_t ref, ReplyCallback callback);
  // Forgets the callback of `ref` (a join that will never be answered).
  void unsubscribe(int64_t ref);
  // Calls the callback stored under the message's Ref, if any; replies without one are dropped.
  void RouteReply(const Message& message) const;

 private:
  mutable ReaderMutex mutex_;
  std::unordered_map<int64_t, ReplyCallback> replyCallbacks_ GUARDED_BY(mutex_);
};

inline std::shared_ptr<ReplyRouter> NewReplyRouter() { return std::make_shared<ReplyRouter>(); }

}  // namespace tandrel::socket
