/*
 * Implements a part's readiness and its doubling retry wait, and builds parts from a file.
 * NewFilePart copies the file's identity, path and timing and derives the part's context from the
 * file's, so ending the file or its job ends the part. RetryLater and IsReady both read that
 * timing's clock.
 */
#include "engine/transfer/file_part.h"

#include "engine/transfer/file.h"

namespace tandrel::transfer {

bool FilePart::IsReady() const {
  if (IsCanceled()) return false;
  // Strictly later, so at exactly the retry time the part is not ready yet.
  return timing_->Now() > nextRetryTime_;
}

void FilePart::RetryLater() {
  // 2^retries times the first wait, capped; the shift is bounded so that it cannot overflow.
  Duration wait = timing_->retryMaxWait;
  // With a 1s first wait and a 20s cap, retries 0 to 4 give 1, 2, 4, 8 and 16s. Retry 5 gives 32s,
  // which is capped to 20s. From 30 on, only the cap is used.
  if (retries_ < 30) wait = std::min(wait, timing_->retryFirstWait * (int64_t{1} << retries_));
  nextRetryTime_ = timing_->Now() + wait;
  // The count rises after the wait is computed, so the first retry waits the first wait itself.
  ++retries_;
}

std::shared_ptr<FilePart> NewFilePart(const File& file, std::string url, ByteRange range,
                                      int64_t index) {
  auto part = std::make_shared<FilePart>();
  part->FileID = file.ID();
  part->ID = part->FileID + "@" + std::to_string(index);
  part->JobID = file.JobID();
  part->Path = file.Path();
  part->URL = std::move(url);
  part->Range = range;
  part->timing_ = file.timing();
  ContextPtr parent = file.Ctx();
  if (parent) {
    std::tie(part->Ctx, part->Cancel) = Context::WithCancel(parent);
  } else {
    std::tie(part->Ctx, part->Cancel) = Context::WithCancel(Context::Background());
    part->Cancel();
  }
  return part;
}

}  // namespace tandrel::transfer
