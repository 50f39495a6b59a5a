/*
 * Stores the shared rule under its own mutex, so each Get returns a whole value.
 */
#include "engine/download/conflict.h"

#include <utility>

namespace tandrel::download {

void ConflictRule::Set(ConflictResolutionType rule) {
  MutexLock lock(mutex_);
  rule_ = std::move(rule);
}

ConflictResolutionType ConflictRule::Get() const {
  MutexLock lock(mutex_);
  return rule_;
}

}  // namespace tandrel::download
