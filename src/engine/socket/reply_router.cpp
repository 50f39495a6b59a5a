#include "engine/socket/reply_router.h"


namespace tandrel::socket {

void replyRouter::subscribe(int64_t ref, replyCallback callback) {
  WriterMutexLock lock(mutex_);
  replyCallbacks_[ref] = std::move(callback);
}

void replyRouter::unsubscribe(int64_t ref) {
  WriterMutexLock lock(mutex_);
  replyCallbacks_.erase(ref);
}

void replyRouter::routeReply(const Message& message) const {
  replyCallback callback;
  {
    ReaderMutexLock lock(mutex_);
    auto it = replyCallbacks_.find(message.Ref);
    if (it == replyCallbacks_.end()) return;
    callback = it->second;
  }
  callback(message);
}

}  // namespace tandrel::socket
