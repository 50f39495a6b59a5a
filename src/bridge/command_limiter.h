// CommandLimiter: runs commands that start network work with at most a fixed number at once.
//
// The host may send any number of commands; each would otherwise hold a task (a thread) for as
// long as its requests take. Run hands the command to a task when fewer than the limit run, and
// otherwise queues it (no thread is held while it waits); each command that ends starts the next
// one in the order they came.
//
// Any task may call Run. mu_ is a leaf lock, never held while a command runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "common/mutex.h"

namespace tandrel::bridge {

class CommandLimiter : public std::enable_shared_from_this<CommandLimiter> {
 public:
  explicit CommandLimiter(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  void Run(std::function<void()> command);

 private:
  void start(std::function<void()> command);

  const size_t limit_;
  Mutex mu_;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> waiting_ GUARDED_BY(mu_);
};

}  // namespace tandrel::bridge
