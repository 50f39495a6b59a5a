// The conflict rule: what downloads do when a local file of the planned name exists.
//
// The host chooses the rule at start-up and may change it at any time; every download planning
// reads it each time it chooses a local path (local_path.h), so a change applies to the files
// placed after it. ConflictRule guards its value with a leaf lock of its own: any task may call
// it.
#pragma once

#include <string>

#include "common/mutex.h"

namespace tandrel::download {

// "keep-both" (the default), "overwrite" or "skip"; any other text behaves as "keep-both": the
// helper never writes into a file it did not create.
using ConflictResolutionType = std::string;
inline constexpr const char* kConflictKeepBoth = "keep-both";
inline constexpr const char* kConflictOverwrite = "overwrite";
inline constexpr const char* kConflictSkip = "skip";

// The rule the host chose last ("keep-both" until it chooses).
class ConflictRule {
 public:
  void Set(ConflictResolutionType rule);
  ConflictResolutionType Get() const;

 private:
  mutable Mutex mutex_;
  ConflictResolutionType rule_ GUARDED_BY(mutex_) = kConflictKeepBoth;
};

}  // namespace tandrel::download
