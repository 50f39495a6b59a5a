// The upload driver's verification: the checksum task, the periodic status check, realtime
// records and the outcome of a file's verification.
#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
#include "common/task.h"
#include "engine/api/assets.h"
#include "engine/logger/utils.h"
#include "engine/upload/job.h"

namespace tandrel::upload {

using transfer::State;

namespace {

// The payload of a realtime asset message.
struct AssetMessage {
  std::optional<api::Asset> Data;
  template <class V>
  void JsonFields(V& v) {
    v("data", Data);
  }
};

// Event names of undecodable messages logged per job at most.
constexpr size_t kMaxIgnoredEvents = 32;

}  // namespace

void Driver::CalculateChecksum(Job& job, const std::shared_ptr<File>& file) {
  if (auto r = file->CalculateChecksum(); !r) {
    job.LogState("❗️ Failed to generate local xxHash", *file, r.error());
  }
  // The service's hash may have come first: nothing else would look at the file again until
  // the next status check.
  if (file->CanVerify()) verify(job, file, false);
}

void Driver::VerifyFile(Job& job, const std::shared_ptr<transfer::File>& f) {
  auto file = std::dynamic_pointer_cast<File>(f);
  if (!file || file->IsComplete()) return;
  job.LogState("🔨 Assembling file parts", *file);
  job.DispatchItemProgress(file->GetItemProgress());
  job.DispatchJobProgress();
  verify(job, file, false);
}

void Driver::verify(Job& job, const std::shared_ptr<File>& file, bool force) {
  // A record can arrive before the report of the file's last part; VerifyFile looks again then.
  if (!force && !transfer::IsAllPartsDone(file->GetState())) return;
  auto v = file->TryVerify(force);
  if (!v) return;
  if (v->Changed) {
    job.SetFailedFile(file->ID(), *v->Err);
  } else if (v->Err) {
    // PrepareRetry gives the file a new asset: the old upload is assembled and takes no parts.
    job.OnFileVerification(
        file, "",
        [file] { return UnpreparedPart(*file); },
        v->Err);
  } else {
    Record(VerifiedRecord(file->Path(), file->Listed(), file->AssetID(), file->ParentAssetID(),
                          v->Checksum));
    job.OnFileVerification(file, v->Checksum, {}, std::nullopt);
  }
  job.DispatchJobProgress();
}

void Driver::SetXXHashFromAsset(Job& job, const api::Asset& asset) {
  // Only records of this job's files: a project channel carries every upload of the project.
  auto file = FileByID(job, FileIDOfAsset(asset.ID));
  if (!file) return;
  // The hash and upload times go into the file's record (the status check does the same); the
  // rest of a broadcast record is not trusted to replace it.
  file->TakeRealtimeRecord(asset);
  Go([self = shared_from_this(), owner = job.shared_from_this(), file] {
    self->verify(*owner, file, false);
  });
}

void Driver::OnRealtimeMessage(Job& job, const transfer::RealtimeMessage& message) {
  if (message.Event == "AssetCreated" || message.Event == "AssetUpdated") return;
  AssetMessage payload;
  if (!json::Decode(message.RawPayload, payload) || !payload.Data) {
    // Events of other kinds share the channel; each is named once in the process log.
    bool first = false;
    {
      MutexLock lock(mutex_);
      first = ignoredEvents_.size() < kMaxIgnoredEvents && ignoredEvents_.insert(message.Event).second;
    }
    if (first) {
      Log(Sprintf("Ignored realtime messages of the event %s on %s: no asset record",
                  logger::EscapeForLog(message.Event.substr(0, 100)).c_str(),
                  logger::EscapeForLog(message.Topic).c_str()));
    }
    return;
  }
  if (!payload.Data->Checksums.XXHash.empty()) SetXXHashFromAsset(job, *payload.Data);
}

void Driver::PeriodicallyCheckUnverifiedFiles(const std::shared_ptr<Job>& job) {
  while (env_->clock->SleepFor(*job->Ctx, timing_->statusCheckPeriod)) {
    if (job->IsComplete()) return;
    HandleUnverifiedFilesAfterTime(*job);
  }
}

void Driver::HandleUnverifiedFilesAfterTime(Job& job) {
  std::vector<std::pair<std::string, std::string>> entries;
  {
    MutexLock lock(assetMu_);
    entries.assign(assetIDToFileID_.begin(), assetIDToFileID_.end());
  }
  std::vector<std::string> picked;
  for (const auto& [assetID, fileID] : entries) {
    auto file = FileByID(job, fileID);
    if (!file || file->IsCanceled() || file->IsFailed()) continue;
    if (!transfer::IsAllPartsDone(file->GetState())) continue;
    if (file->IsUploadConfirmed() && file->IsVerificationComplete()) continue;
    if (file->timing()->Now() - file->PartsCompletedAt() <= timing_->statusCheckAfter) continue;
    picked.push_back(assetID);
  }
  if (picked.empty()) return;

  auto pages = api::GetUploadStatus(job.Ctx, picked, client_);
  while (auto page = pages->Receive()) {
    if (page->Err) {
      job.Log->Println(page->Err->Message());
      continue;
    }
    for (const auto& record : page->Assets) {
      auto file = FileByID(job, FileIDOfAsset(record.ID));
      if (!file) continue;
      const auto now = file->timing()->Now();
      const bool overdue = now - file->PartsCompletedAt() > timing_->recreateAfter;
      if ((overdue && !record.IsCompleted()) || record.IsFailed()) {
        Go([self = shared_from_this(), owner = job.shared_from_this(), file, id = record.ID] {
          self->RetryAssetUpload(*owner, file, id);
        });
      } else if (!record.Checksums.XXHash.empty()) {
        file->UpdateUploadStatus(record);
        verify(job, file, false);
      } else {
        if (record.IsCompleted() && !file->IsUploadConfirmed()) {
          file->UpdateUploadStatus(record);
          job.LogState("#️⃣ Verifying the file    ", *file);
        }
        if (file->IsUploadConfirmed() && file->ChecksumTimeoutAt(*timing_) < now) {
          job.LogState("#️⃣ Verification timeout. xxHash unavailable ", *file);
          verify(job, file, true);
        }
      }
    }
  }
}

}  // namespace tandrel::upload
