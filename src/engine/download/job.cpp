#include "engine/download/job.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "common/task.h"
#include "engine/logger/utils.h"

namespace tandrel::download {

using transfer::PartProgress;

bool Driver::HandlePartReport(transfer::Job&, transfer::File& file, const PartProgress& report) {
  auto* download = dynamic_cast<File*>(&file);
  if (!download) return false;
  const bool partsDone = download->HandleProgress(report);
  // A written part of a file of several: a later run need not fetch it again. (A file of one
  // part is recorded once it is finished.)
  if (report.State == transfer::State::Complete && download->WritePath() != download->Path()) {
    if (auto resume = GetResume()) {
      if (auto range = download->WrittenRange(report))
        resume->RecordPart(download->AssetID(), *range);
    }
  }
  return partsDone;
}

void Driver::VerifyFile(transfer::Job& job, const std::shared_ptr<transfer::File>& file) {
  auto download = std::dynamic_pointer_cast<File>(file);
  if (!download) return;
  auto checksum = download->verify();
  std::optional<Error> err;
  if (!checksum) err = checksum.error();
  if (!err) {
    // Bytes that contradict the tree's earlier record, or that cannot take their name, would
    // fail the same way again: the file fails, and its bytes never replace what is there.
    Result<void> ended = record_ ? record_->Record(*download, download->WritePath(), *checksum)
                                 : Result<void>{};
    if (ended) ended = download->finish();
    if (ended && !download->IsWatermarked()) {
      if (auto resume = GetResume()) resume->RecordDone(*download);
    }
    if (!ended) {
      job.SetFailedFile(download->ID(), ended.error());
      job.DispatchJobProgress();
      return;
    }
  }
  job.OnFileVerification(
      download, checksum.value_or(""), [download] { return download->InitParts(); }, err);
}

void Driver::FinishJob(transfer::Job& job) {
  // A canceled job keeps no record: the host asked for less than the tree.
  if (record_ && !job.IsCanceled()) record_->Write(job);
  if (auto resume = GetResume()) resume->Remove();
}

void Driver::PrepareRetry(transfer::Job& job, transfer::File& file) {
  // Bytes reused from an earlier run failed the check with the rest: they are fetched again.
  job.AddReusedBytes(-file.ReusedBytes());
  // The final name may hold the user's file that this download is to replace: it stays until
  // the new bytes verified. A temporary file is emptied by the fresh parts' InitParts.
  auto* download = dynamic_cast<File*>(&file);
  if (download && download->WritePath() != download->Path()) {
    if (auto resume = GetResume()) resume->RecordFile(*download);
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(file.Path(), ignored);
}

bool Driver::ClaimAsset(const std::string& assetID) {
  MutexLock lock(plannedMu_);
  return planned_.insert(assetID).second;
}

void Driver::SetResume(std::shared_ptr<Resume> resume) {
  MutexLock lock(plannedMu_);
  resume_ = std::move(resume);
}

std::shared_ptr<Resume> Driver::GetResume() {
  MutexLock lock(plannedMu_);
  return resume_;
}

int64_t Driver::NextDuplicate() {
  MutexLock lock(plannedMu_);
  return ++duplicates_;
}

namespace {

Driver& DriverOf(Job& job) {
  auto* d = dynamic_cast<Driver*>(job.GetDriver().get());
  // Every download job is made by NewJob; anything else is wrong wiring.
  if (!d) std::abort();
  return *d;
}

}  // namespace

TakenNames& LocalNames(Job& job) { return DriverOf(job).LocalNames(); }

bool ClaimAsset(Job& job, const std::string& assetID) {
  return DriverOf(job).ClaimAsset(assetID);
}

const httputils::HTTPClientPtr& StorageClient(Job& job) { return DriverOf(job).Storage(); }

mhl::Recorder* MhlRecord(Job& job) { return DriverOf(job).Record(); }

std::shared_ptr<Resume> ResumeOf(Job& job) { return DriverOf(job).GetResume(); }

void SetResume(Job& job, std::shared_ptr<Resume> resume) {
  DriverOf(job).SetResume(std::move(resume));
}

void AddDuplicateAsset(Job& job, const SkippedAsset& asset, const std::string& assetType) {
  const int64_t n = DriverOf(job).NextDuplicate();
  // An item ID of its own: the job holds one item per ID.
  auto item = transfer::NewFile(Sprintf("%s#%lld", asset.ID.c_str(), static_cast<long long>(n)),
                                job.ID, asset.Name, asset.Name, asset.Filesize,
                                transfer::TransferType::Download);
  item->SetAssetID(asset.ID);
  if (job.AddItem(item)) {
    job.SetFailedFile(item->ID(),
                      Error(Sprintf("Skipping download because the %s is already part of this "
                                    "download: %s",
                                    assetType.c_str(), logger::EscapeForLog(asset.Name).c_str())));
  }
  job.DispatchJobProgress();
}

Result<void> Driver::PreparePart(transfer::Job& job, transfer::FilePart& part) {
  auto file = std::dynamic_pointer_cast<File>(job.ItemByID(part.FileID));
  if (!file) return {};  // nothing to renew: the part goes as it is
  return file->RenewPartURL(part, client_);
}

bool AddFile(Job& job, const std::shared_ptr<File>& file) {
  // The parts are made after the file joined, so that they derive from the job's context.
  if (!job.AddItem(file)) return false;
  file->RemoveTemporaryFileWhenDone();
  auto parts = file->InitParts();
  job.AddReusedBytes(file->ReusedBytes());
  // Every part was written by an earlier run: no report will come to start the check. Decided
  // from the parts made, never from the file's state once they are queued: a queued part may
  // finish at once, and its report starts the check itself (a second one would find the bytes
  // gone to their final name and start the verified file over).
  if (parts.empty()) {
    Go([job = job.shared_from_this(), file] { job->GetDriver()->VerifyFile(*job, file); });
  } else {
    job.AddFileParts(parts);
  }
  job.DispatchJobProgress();
  return true;
}

bool AddFinishedFile(Job& job, const std::shared_ptr<File>& file) {
  if (!job.AddItem(file)) return false;
  file->MarkAlreadyHere();
  job.AddReusedBytes(file->ReusedBytes());
  // The tree's record names it as the earlier run would have; a contradiction fails it.
  if (auto* record = MhlRecord(job)) {
    if (auto r = record->Record(*file, file->Path(), file->XXHash()); !r) {
      job.SetFailedFile(file->ID(), r.error());
      job.DispatchJobProgress();
      return true;
    }
  }
  job.SetSucceededFile(file, file->XXHash());
  job.DispatchJobProgress();
  return true;
}

void AddSkippedAssets(Job& job, const std::vector<SkippedAsset>& assets, const Error& err) {
  for (const auto& a : assets) {
    auto item = transfer::NewFile(a.ID, job.ID, a.Name, a.Name, a.Filesize,
                                  transfer::TransferType::Download);
    item->SetAssetID(a.ID);
    if (job.AddItem(item)) job.SetFailedFile(item->ID(), err);
  }
  job.DispatchJobProgress();
}

void AddSkippedAsset(Job& job, const SkippedAsset& asset, const Error& err) {
  AddSkippedAssets(job, {asset}, err);
}

std::shared_ptr<Job> NewJob(const ContextPtr& ctx, const std::string& id, client::ClientPtr client,
                            std::shared_ptr<logger::FileLogger> log, transfer::TimingPtr timing,
                            httputils::HTTPClientPtr storage,
                            std::shared_ptr<mhl::Recorder> record) {
  return std::make_shared<Job>(
      ctx, id, transfer::TransferType::Download,
      std::make_shared<Driver>(std::move(client), std::move(storage), std::move(record)),
      std::move(log), std::move(timing));
}

transfer::JobConstructor JobMaker(client::ClientPtr client, std::shared_ptr<logger::FileLogger> log,
                                  transfer::TimingPtr timing, httputils::HTTPClientPtr storage,
                                  std::shared_ptr<mhl::Recorder> record) {
  return [client = std::move(client), log = std::move(log), timing = std::move(timing),
          storage = std::move(storage),
          record = std::move(record)](const ContextPtr& ctx, const std::string& id) {
    return NewJob(ctx, id, client, log, timing, storage, record);
  };
}

}  // namespace tandrel::download
