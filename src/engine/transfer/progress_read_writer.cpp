/*
 * Counts the bytes passing through a part transfer and limits progress callbacks by time on an
 * injected clock.
 */
#include "engine/transfer/progress_read_writer.h"

#include <utility>

namespace tandrel::transfer {

ProgressReadWriter::ProgressReadWriter(httputils::Reader body, Callback callback, Duration interval,
                                       TimeSourcePtr clock)
    : body_(std::move(body)),
      callback_(std::move(callback)),
      interval_(interval),
      clock_(clock ? std::move(clock) : RealTimeSource()),
      lastCallbackTime_(clock_->Now()) {}

bool ProgressReadWriter::CanCallback() {
  Clock::time_point now = clock_->Now();
  // With a 1 s interval, bytes counted 0.4 s after the last callback only add to the total; the
  // next callback reports them.
  if (now - lastCallbackTime_ < interval_) return false;
  lastCallbackTime_ = now;
  return true;
}

void ProgressReadWriter::count(size_t n) {
  totalBytes_ += static_cast<int64_t>(n);
  if (callback_ && CanCallback()) callback_(totalBytes_);
}

Result<size_t> ProgressReadWriter::Read(std::span<char> buf) {
  auto r = body_(buf);
  if (r) count(*r);
  return r;
}

Result<void> ProgressReadWriter::Write(std::span<const char> data) {
  count(data.size());
  return {};
}

}  // namespace tandrel::transfer
