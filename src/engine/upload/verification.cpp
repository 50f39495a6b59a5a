// The upload job's verification: the checksum task, the periodic status check and the outcome
// of a file's verification.
#include "common/format.h"
#include "common/task.h"
#include "engine/api/assets.h"
#include "engine/upload/job.h"

namespace tandrel::upload {

using transfer::State;

void Job::calculateChecksum(const std::shared_ptr<File>& file) {
  if (auto err = file->calculateChecksum()) {
    LogState("❗️ Failed to generate local xxHash", *file, err);
  }
  // The service's hash may have come first: nothing else would look at the file again until
  // the next status check.
  if (file->canVerify()) verify(file, false);
}

void Job::verify(const std::shared_ptr<File>& file, bool force) {
  auto v = file->tryVerify(force);
  if (!v) return;
  if (v->Changed) {
    SetFailedFile(file->ID(), *v->Err);
  } else if (v->Err) {
    // The old upload is assembled and takes no more parts: another attempt needs a new asset.
    const std::string oldAssetID = file->AssetID();
    OnFileVerification(
        file, "",
        [this, file, oldAssetID]() -> std::vector<std::shared_ptr<transfer::FilePart>> {
          if (!renewAsset(file, oldAssetID)) return {};
          return partsOrFail(file);
        },
        v->Err);
  } else {
    OnFileVerification(file, v->Checksum, {}, std::nullopt);
  }
  DispatchJobProgress();
}

void Job::setXXHashFromAsset(const api::Asset& asset) {
  auto file = fileByID(FileIDOfAsset(asset.ID));
  if (!file) return;
  file->setAsset(asset);
  auto job = self();
  Go([job, file] { job->verify(file, false); });
}

void Job::periodicallyCheckUnverifiedFiles() {
  while (Context->Sleep(uploadTiming_->statusCheckPeriod)) {
    if (IsComplete()) return;
    handleUnverifiedFilesAfterTime();
  }
}

void Job::handleUnverifiedFilesAfterTime() {
  std::vector<std::pair<std::string, std::string>> entries;
  {
    std::lock_guard lock(assetMu_);
    entries.assign(assetIDToFileID_.begin(), assetIDToFileID_.end());
  }
  std::vector<std::string> picked;
  for (const auto& [assetID, fileID] : entries) {
    auto file = fileByID(fileID);
    if (!file || file->IsCanceled() || file->IsFailed()) continue;
    if (!transfer::IsAllPartsDone(file->GetState())) continue;
    if (file->IsUploadConfirmed() && file->isVerificationComplete()) continue;
    if (file->timing()->Now() - file->PartsCompletedAt() <= uploadTiming_->statusCheckAfter) continue;
    picked.push_back(assetID);
  }
  if (picked.empty()) return;

  auto pages = api::GetUploadStatus(Context, picked, TandrelClient);
  while (auto page = pages->Receive()) {
    if (page->Err) {
      Log->Println(page->Err->Message());
      continue;
    }
    for (const auto& record : page->Assets) {
      auto file = fileByID(FileIDOfAsset(record.ID));
      if (!file) continue;
      const auto now = file->timing()->Now();
      const bool overdue = now - file->PartsCompletedAt() > uploadTiming_->recreateAfter;
      if ((overdue && !record.IsCompleted()) || record.IsFailed()) {
        auto job = self();
        Go([job, file, id = record.ID] { job->retryAssetUpload(file, id); });
      } else if (!record.Checksums.XXHash.empty()) {
        file->updateUploadStatus(record);
        verify(file, false);
      } else {
        if (record.IsCompleted() && !file->IsUploadConfirmed()) {
          file->updateUploadStatus(record);
          LogState("#️⃣ Verifying the file    ", *file);
        }
        if (file->IsUploadConfirmed() && file->checksumTimeoutAt(*uploadTiming_) < now) {
          LogState("#️⃣ Verification timeout. xxHash unavailable ", *file);
          verify(file, true);
        }
      }
    }
  }
}

}  // namespace tandrel::upload
