// Cancellation contexts.
//
// A Context is a node of a cancellation tree: ending a context (cancel or deadline) ends every
// context derived from it. Contexts also carry keyed values (job ID, review-link credentials, ...)
// that derived contexts inherit; each key is a ContextKey<T> object whose type says what its value
// is, so a value is never read as the wrong type. Every operation that may wait takes a Context and
// gives up when it ends. All operations may be called from any task; a context's state is guarded by the mutex of
// its cancellation node, and callbacks registered with AfterFunc run outside that mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tandrel {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Why a context ended, and the texts of those errors.
enum class ContextError {
  kCanceled = 1,
  kDeadlineExceeded = 2,
};
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
std::error_code make_error_code(ContextError e);

// A key for context values: one object per key, compared by address, whose type is the value's.
// Declare keys as `inline constexpr ContextKey<T> kName{"name"};` in a header.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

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
  template <class T>
  static ContextPtr WithValue(const ContextPtr& parent, const ContextKey<T>& key,
                              std::type_identity_t<T> value) {
    return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
  }

  // True once the context has ended.
  bool Done() const;
  // Why it ended (ContextError::kCanceled or kDeadlineExceeded, with its text as the message),
  // or nothing while it runs.
  std::optional<Error> Err() const;
  // Waits until the context ends.
  void Wait() const;
  // Waits at most `d`; true when the context has ended.
  bool WaitFor(Duration d) const;
  // Sleeps for `d` unless the context ends first; true when the whole time passed.
  bool Sleep(Duration d) const { return !WaitFor(d); }

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(find(&key));
  }

  // Runs `fn` once when the context ends (on the ending task, or at once if it has ended).
  // Returns an ID for StopAfterFunc; 0 when fn ran at once.
  uint64_t AfterFunc(std::function<void()> fn) const;
  // Unregisters a callback; false when it already ran or is running.
  bool StopAfterFunc(uint64_t id) const;

  Context(std::shared_ptr<detail::CancelNode> node, ContextPtr parent, const void* key,
          std::shared_ptr<const void> value);

 private:
  static ContextPtr WithValueErased(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value);
  const void* find(const void* key) const;

  std::shared_ptr<detail::CancelNode> node_;
  ContextPtr parent_;   // for value lookup
  const void* key_;     // the ContextKey's address; null for contexts without a value
  std::shared_ptr<const void> value_;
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

template <>
struct std::is_error_code_enum<tandrel::ContextError> : std::true_type {};
