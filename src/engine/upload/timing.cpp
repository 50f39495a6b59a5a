/*
 * Scales every wait of a timing set for tests, computes the capped, doubling create-asset
 * back-off, and holds the one default timing object shared by every caller.
 */
#include "engine/upload/timing.h"

#include <algorithm>

namespace tandrel::upload {

namespace {
Duration scale(Duration d, double factor) {
  return std::chrono::duration_cast<Duration>(d * factor);
}
}  // namespace

UploadTiming UploadTiming::Scaled(double factor) const {
  UploadTiming t = *this;
  t.statusCheckPeriod = scale(statusCheckPeriod, factor);
  t.statusCheckAfter = scale(statusCheckAfter, factor);
  t.recreateAfter = scale(recreateAfter, factor);
  t.createRetryWait = scale(createRetryWait, factor);
  t.createRetryMaxWait = scale(createRetryMaxWait, factor);
  t.progressInterval = scale(progressInterval, factor);
  t.checksumScale = checksumScale * factor;
  return t;
}

Duration UploadTiming::CreateRetryWait(int failures) const {
  Duration wait = createRetryWait;
  // The doubling stops once the wait reaches the cap, so even a huge failure count never
  // overflows. With the defaults of 2 s and 60 s, failures=5 gives 2, 4, 8, 16, 32 s, so 32 s. For
  // failures=6 the wait doubles to 64 s and std::min returns 60 s.
  for (int i = 1; i < failures && wait < createRetryMaxWait; ++i) wait *= 2;
  return std::min(wait, createRetryMaxWait);
}

const UploadTimingPtr& DefaultUploadTiming() {
  static const UploadTimingPtr timing = std::make_shared<const UploadTiming>();
  return timing;
}

}  // namespace tandrel::upload
