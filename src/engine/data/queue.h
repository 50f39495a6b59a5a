// Queue<T>: an ordered list of values, used as the part queue of every job and the item queue of
// upload jobs.
//
// Push appends, Requeue puts a value first in line (a failed part goes to the front). Index
// operations give no value for an index outside [0, Length()). Each operation is atomic on its
// own; a caller that peeks at an index and later pops it must hold a lock of its own over both
// steps if others may change the queue in between. Any task may call any operation.
//
// Locks: mutex_ guards internal_; it is a leaf lock (no other lock is taken while it is held).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/mutex.h"

namespace tandrel::data {

template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Push(T value) {
    WriterMutexLock lock(mutex_);
    internal_.push_back(std::move(value));
  }

  void Requeue(T value) {
    WriterMutexLock lock(mutex_);
    internal_.push_front(std::move(value));
  }

  // Removes and returns the value at `index`; the values behind it move up one place.
  std::optional<T> PopAt(int64_t index) {
    WriterMutexLock lock(mutex_);
    if (!InRangeLocked(index)) return std::nullopt;
    auto it = internal_.begin() + index;
    std::optional<T> value(std::move(*it));
    internal_.erase(it);
    return value;
  }

  std::optional<T> Pop() { return PopAt(0); }

  std::optional<T> PeekAt(int64_t index) const {
    ReaderMutexLock lock(mutex_);
    if (!InRangeLocked(index)) return std::nullopt;
    return internal_[static_cast<size_t>(index)];
  }

  std::optional<T> Peek() const { return PeekAt(0); }

  int64_t Length() const {
    ReaderMutexLock lock(mutex_);
    return static_cast<int64_t>(internal_.size());
  }

  bool IsEmpty() const { return Length() == 0; }

  // Empties the queue; it stays usable.
  void Destroy() {
    WriterMutexLock lock(mutex_);
    internal_.clear();
  }

 private:
  bool InRangeLocked(int64_t index) const REQUIRES_SHARED(mutex_) {
    return index >= 0 && static_cast<uint64_t>(index) < internal_.size();
  }

  mutable ReaderMutex mutex_;
  std::deque<T> internal_ GUARDED_BY(mutex_);
};

}  // namespace tandrel::data
