/*
 * Makes part reports from a FilePart's IDs, and frozen copies of item and job records.
 */
#include "engine/transfer/progress.h"

#include "engine/transfer/file_part.h"

namespace tandrel::transfer {

PartProgress NewPartProgress(const FilePart& part, int64_t bytes, int64_t totalBytes,
                             int64_t totalFileBytes, std::optional<Error> err, State state) {
  return PartProgress{part.ID,    part.FileID,    part.JobID,     bytes,
                      totalBytes, totalFileBytes, std::move(err), state};
}

PartProgress NewPartProgressWithError(const FilePart& part, Error err) {
  // A failure report claims 0 bytes, with the part's range length as both totals.
  return NewPartProgress(part, 0, part.Range.Length, part.Range.Length, std::move(err),
                         State::Error);
}

ItemProgress ItemProgress::WithFrozenRate() const {
  ItemProgress copy = *this;
  // Only the copy's pointer is swapped for the snapshot; the original keeps the live rate, and a
  // null rate stays null.
  if (copy.TransferRate) copy.TransferRate = copy.TransferRate->Snapshot();
  return copy;
}

JobProgress JobProgress::WithFrozenRate() const {
  JobProgress copy = *this;
  if (copy.TransferRate) copy.TransferRate = copy.TransferRate->Snapshot();
  return copy;
}

}  // namespace tandrel::transfer
