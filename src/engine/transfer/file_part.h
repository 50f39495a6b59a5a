// FilePart: one byte range of one file, the unit that the manager schedules and one transfer task
// moves. Its ID is "<file ID>@<index>".
//
// A part carries its own cancellation context, derived from its file's, so it ends when the file
// or the job ends (nothing ends a single part alone). It also keeps its retry timing: after a
// failure it waits 1, 2, 4, 8, 16 and then 20 seconds (Timing) before it is ready again, and it may
// be put back at most 5000 times.
//
// A part has no lock. Its mutable fields (URL, HasExpiredURL, the retry state) belong to whoever
// holds the part: the job while it is queued (under the job's lock), the transfer task while it
// runs, the job's failure handling between the two. The hand-overs between them are synchronised
// by the job's lock and the manager's progress queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "engine/transfer/byte_range.h"
#include "engine/transfer/local_source.h"
#include "engine/transfer/timing.h"

namespace tandrel::transfer {

class File;

class FilePart {
 public:
  // Most retries after which a part may still be put back.
  static constexpr int64_t kMaxRetries = 5000;

  std::string ID;
  std::string FileID;
  std::string JobID;
  std::string Path;
  std::string URL;
  ByteRange Range;
  std::string MimeType;                 // set by upload items
  // The file an upload part reads, shared by the file's readers; set by upload items.
  std::shared_ptr<const LocalSource> Source;
  bool HasExpiredURL = false;           // set by the transfer, cleared on renewal
  bool SkipDownloadValidation = false;  // set by download items
  // The file exists before the part runs (a download's temporary file, made when it was
  // planned): a part never creates it, so one that runs after the job removed it makes nothing.
  bool FileMadeByPlanner = false;
  ContextPtr Ctx;
  CancelFunc Cancel;

  // Not canceled and past its retry time (a new part is ready at once).
  bool IsReady() const;
  // The part's context has ended.
  bool IsCanceled() const { return !Ctx || Ctx->Done(); }
  // True while the part has been put back at most kMaxRetries times.
  bool CanRetry() const { return retries_ <= kMaxRetries; }
  // Makes the part wait before its next attempt: 2^retries seconds, at most 20 (Timing).
  void RetryLater();

  int64_t Retries() const { return retries_; }
  Clock::time_point NextRetryTime() const { return nextRetryTime_; }
  const TimingPtr& timing() const { return timing_; }

 private:
  friend std::shared_ptr<FilePart> NewFilePart(const File& file, std::string url, ByteRange range,
                                               int64_t index);

  Clock::time_point nextRetryTime_{};
  int64_t retries_ = 0;
  TimingPtr timing_ = DefaultTiming();
};

// A part of `file` with the ID "<file ID>@<index>", the file's job ID, path and timing, and a
// context derived from the file's. A file that has not joined a job has no context to derive from:
// its parts are made already canceled, so nothing is moved for a file that no job owns.
std::shared_ptr<FilePart> NewFilePart(const File& file, std::string url, ByteRange range,
                                      int64_t index);

}  // namespace tandrel::transfer
