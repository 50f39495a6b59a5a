// Cancellation contexts.
//
// A Context is a node of a cancellation tree: ending a context (cancel or deadline) ends every
// context derived from it. Contexts also carry keyed values (job ID, request headers, ...) that
// derived contexts inherit. Every operation that may wait takes a Context and gives up when it
// ends. All operations may be called from any task; a context's state is guarded by the mutex of
// its cancellation node, and callbacks registered with AfterFunc run outside that mutex.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tandrel {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Texts of the errors of ended contexts.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

namespace detail {
struct CancelNode;
}

class Context {
 public:
  // The root context: never ends, carries no values.
  static ContextPtr Background();
  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // A child that also ends after `timeout`.
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);
  // A child that carries `value` under `key` and ends with its parent.
  static ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

  // True once the context has ended.
  bool Done() const;
  // Why it ended (kContextCanceled or kDeadlineExceeded), or nothing while it runs.
  std::optional<Error> Err() const;
  // Waits until the context ends.
  void Wait() const;
  // Waits at most `d`; true when the context has ended.
  bool WaitFor(Duration d) const;
  // Sleeps for `d` unless the context ends first; true when the whole time passed.
  bool Sleep(Duration d) const { return !WaitFor(d); }

  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <class T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `fn` once when the context ends (on the ending task, or at once if it has ended).
  // Returns an ID for StopAfterFunc; 0 when fn ran at once.
  uint64_t AfterFunc(std::function<void()> fn) const;
  // Unregisters a callback; false when it already ran or is running.
  bool StopAfterFunc(uint64_t id) const;

  Context(std::shared_ptr<detail::CancelNode> node, ContextPtr parent, std::string key,
          std::any value);

 private:
  std::shared_ptr<detail::CancelNode> node_;
  ContextPtr parent_;  // for value lookup
  std::string key_;
  std::any value_;
  bool hasValue_ = false;
};

// Registers a callback on a context for the lifetime of this object.
class ScopedAfterFunc {
 public:
  ScopedAfterFunc(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx.AfterFunc(std::move(fn))) {}
  ~ScopedAfterFunc() {
    if (id_) ctx_.StopAfterFunc(id_);
  }
  ScopedAfterFunc(const ScopedAfterFunc&) = delete;
  ScopedAfterFunc& operator=(const ScopedAfterFunc&) = delete;

 private:
  const Context& ctx_;
  uint64_t id_;
};

}  // namespace tandrel
