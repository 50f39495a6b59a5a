// Set: a set of texts, used by the upload manager's realtime link to hold the job IDs subscribed
// to a channel.
//
// Any task may call any operation. Iterate calls its function under the set's shared lock, in no
// fixed order, and stops at the first call that returns false; the function must not add to or
// remove from the same set.
//
// Locks: mutex_ guards internal_; it is a leaf lock apart from the caller's function in Iterate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "common/mutex.h"

namespace tandrel::data {

class Set {
 public:
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  void Add(const std::string& member);
  void Remove(const std::string& member);
  int64_t Length() const;
  void Iterate(const std::function<bool(const std::string&)>& fn) const;

 private:
  mutable ReaderMutex mutex_;
  std::unordered_set<std::string> internal_ GUARDED_BY(mutex_);
};

}  // namespace tandrel::data
