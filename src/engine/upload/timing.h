// UploadTiming: the waits and limits of upload jobs, with the product's values as defaults.
//
// Tests shorten them (Scaled) so that no test waits for the real status-check period or the
// service's time-outs. Immutable once shared: safe from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/context.h"

namespace tandrel::upload {

struct UploadTiming {
  Duration statusCheckPeriod = std::chrono::seconds(10);  // the periodic status check
  // A file is first looked at by the status check when its parts completed this long ago.
  Duration statusCheckAfter = std::chrono::seconds(10);
  // Parts completed this long ago and the service still reports no completed upload: recreate.
  Duration recreateAfter = std::chrono::seconds(400);
  // After a create-asset request that may pass later (5xx, 408, 429, no answer) the item waits
  // createRetryWait, doubling with each further failure up to createRetryMaxWait; it fails after
  // createAttempts requests. An answer that waiting cannot change fails it at once.
  Duration createRetryWait = std::chrono::seconds(2);
  Duration createRetryMaxWait = std::chrono::seconds(60);
  int createAttempts = 10;
  // Deleting the assets of a job's failed and canceled files, before its final progress, gives up
  // after this long. A bound that only a failing service reaches: Scaled keeps it.
  Duration cleanupDeadline = std::chrono::seconds(30);
  // The checksum time-out after the service confirmed an upload: size / throughput + buffer,
  // rounded up to whole seconds, times `scale`.
  double checksumScale = 1.0;
  // A file's progress goes to the realtime channel at most this often while its parts go up.
  Duration progressInterval = std::chrono::seconds(1);
  // Create-asset requests in flight at once per job.
  int64_t maxCreations = 8;
  // A resumed file sends its missing parts to the earlier run's URLs only while they stay valid
  // this much longer (time to send them); else it starts again with a new asset. Not a wait:
  // Scaled keeps it.
  Duration resumeURLMargin = std::chrono::hours(1);

  // Every wait multiplied by `factor` (0 < factor), the counts and the clean-up bound unchanged.
  UploadTiming Scaled(double factor) const;
  // The wait after the `failures`-th failed create-asset request of an item (1 for the first).
  Duration CreateRetryWait(int failures) const;
};

using UploadTimingPtr = std::shared_ptr<const UploadTiming>;

// The product's values; the same object on every call.
const UploadTimingPtr& DefaultUploadTiming();

inline constexpr int64_t kSlowThroughput = 26214400;   // bytes per second, small files
inline constexpr int64_t kFastThroughput = 131072000;  // bytes per second, large files
inline constexpr int64_t kSlowThroughputMaxSize = 400000000;
inline constexpr int64_t kChecksumBufferSeconds = 5;

}  // namespace tandrel::upload
