/*
 * Wraps an unordered set of strings behind a reader/writer lock: Add and Remove take it
 * exclusively, Length and Iterate take it shared.
 */
#include "engine/data/set.h"


namespace tandrel::data {

void Set::Add(const std::string& member) {
  WriterMutexLock lock(mutex_);
  internal_.insert(member);
}

void Set::Remove(const std::string& member) {
  WriterMutexLock lock(mutex_);
  internal_.erase(member);
}

int64_t Set::Length() const {
  ReaderMutexLock lock(mutex_);
  return static_cast<int64_t>(internal_.size());
}

void Set::Iterate(const std::function<bool(const std::string&)>& fn) const {
  ReaderMutexLock lock(mutex_);
  for (const std::string& member : internal_) {
    // Returns at the first false from fn, which releases the shared lock without visiting the
    // remaining members.
    if (!fn(member)) return;
  }
}

}  // namespace tandrel::data
