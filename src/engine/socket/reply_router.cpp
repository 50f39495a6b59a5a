/*
 * Keeps reply callbacks by reference; subscribe and unsubscribe take the write lock, while
 * RouteReply takes only a shared read lock.
 */
#include "engine/socket/reply_router.h"


namespace tandrel::socket {

void ReplyRouter::subscribe(int64_t ref, ReplyCallback callback) {
  WriterMutexLock lock(mutex_);
  replyCallbacks_[ref] = std::move(callback);
}

void ReplyRouter::unsubscribe(int64_t ref) {
  WriterMutexLock lock(mutex_);
  replyCallbacks_.erase(ref);
}

void ReplyRouter::RouteReply(const Message& message) const {
  ReplyCallback callback;
  {
    ReaderMutexLock lock(mutex_);
    auto it = replyCallbacks_.find(message.Ref);
    if (it == replyCallbacks_.end()) return;
    callback = it->second;
  }
  // The copied callback runs after the lock is released, so it may call back into this router.
  callback(message);
}

}  // namespace tandrel::socket
