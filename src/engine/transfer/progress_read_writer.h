// ProgressReadWriter: counts the bytes of one part transfer as they pass and calls a progress
// callback with the running total, at most once per interval.
//
// As a reader it wraps the upload's body (the file section); as a writer it is the download's
// counting tap behind the file write. The first callback comes no earlier than one interval after
// creation; bytes that pass in between are reported by the next callback or the transfer's final
// report. One transfer task uses it; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/context.h"
#include "common/error.h"
#include "common/time_source.h"
#include "engine/httputils/stream.h"

namespace tandrel::transfer {

class ProgressReadWriter {
 public:
  using Callback = std::function<void(int64_t totalBytes)>;
  // `body` may be empty for a writer. Intervals are measured on `clock`.
  ProgressReadWriter(httputils::Reader body, Callback callback, Duration interval,
                     TimeSourcePtr clock = RealTimeSource());

  // Reads from the body; counts what was read (end of input included, failures not).
  Result<size_t> Read(std::span<char> buf);
  // Counts the whole buffer and reports it written.
  Result<void> Write(std::span<const char> data);

  int64_t TotalBytes() const { return totalBytes_; }
  // Starts the count again (the body is being sent anew after a redirect).
  void Restart() { totalBytes_ = 0; }

 private:
  // True, and the clock restarted, once an interval has passed since the last callback.
  bool CanCallback();
  void count(size_t n);

  httputils::Reader body_;
  int64_t totalBytes_ = 0;
  Callback callback_;
  Duration interval_;
  TimeSourcePtr clock_;
  Clock::time_point lastCallbackTime_;
};

}  // namespace tandrel::transfer
