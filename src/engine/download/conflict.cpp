#include "engine/download/conflict.h"

#include <utility>

namespace tandrel::download {

void ConflictRule::Set(ConflictResolutionType rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

ConflictResolutionType ConflictRule::Get() const {
  std::lock_guard lock(mutex_);
  return rule_;
}

}  // namespace tandrel::download
