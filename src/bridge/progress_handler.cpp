#include "bridge/progress_handler.h"

#include "protocol/names.h"

namespace tandrel::bridge {

void ProgressHandler::OnJobProgress(const transfer::JobProgress& progress) {
  ipcSend_(protocol::kJobProgress, JobProgressRecord{progress.WithFrozenRate()});
}

void ProgressHandler::OnItemProgress(const transfer::ItemProgress& progress) {
  if (progress.IsFolder) return;
  bool moving = progress.State == transfer::State::Uploading ||
                progress.State == transfer::State::Downloading;
  if (moving && progress.Bytes != progress.Size) {
    MutexLock lock(mu_);
    auto now = now_();
    auto it = lastProgressSentBy_.find(progress.AssetID);
    if (it != lastProgressSentBy_.end() && std::chrono::duration_cast<std::chrono::milliseconds>(
                                               now - it->second) < kItemProgressInterval) {
      return;
    }
    lastProgressSentBy_[progress.AssetID] = now;
  }
  ipcSend_(protocol::kTrackFileProgress, ItemProgressRecord{progress.WithFrozenRate()});
}

}  // namespace tandrel::bridge
