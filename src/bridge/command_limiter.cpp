/*
 * Runs each command on a task of its own while fewer than limit_ run, and otherwise queues it. A
 * task that finishes a command takes the oldest queued one itself, so running_ drops only when the
 * queue is empty.
 */
#include "bridge/command_limiter.h"

#include <utility>

#include "common/task.h"

namespace tandrel::bridge {

void CommandLimiter::Run(std::function<void()> command) {
  {
    MutexLock lock(mu_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(command));
      return;
    }
    ++running_;
  }
  start(std::move(command));
}

void CommandLimiter::start(std::function<void()> command) {
  // shared_from_this keeps the limiter alive while its tasks run, so the limiter must be owned by
  // a shared_ptr.
  Go([self = shared_from_this(), command = std::move(command)]() mutable {
    for (;;) {
      command();
      MutexLock lock(self->mu_);
      if (self->waiting_.empty()) {
        --self->running_;
        return;
      }
      // The slot passes to the oldest waiting command, on this task.
      command = std::move(self->waiting_.front());
      self->waiting_.pop_front();
    }
  });
}

}  // namespace tandrel::bridge
