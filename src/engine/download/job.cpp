#include "engine/download/job.h"

#include "common/format.h"
#include "common/task.h"
#include "engine/logger/utils.h"

namespace tandrel::download {

using transfer::PartProgress;
using transfer::State;

bool Job::addFile(const std::shared_ptr<File>& file) {
  // The parts are made after the file joined, so that they derive from the job's context.
  if (!AddItem(file)) return false;
  file->RemoveTemporaryFileWhenDone();
  AddFileParts(file->initParts());
  DispatchJobProgress();
  return true;
}

void Job::AddSkippedAssets(const std::vector<SkippedAsset>& assets, const Error& err) {
  for (const auto& a : assets) {
    auto item =
        transfer::NewFile(a.ID, ID, a.Name, a.Name, a.Filesize, transfer::TransferType::Download);
    item->SetAssetID(a.ID);
    if (AddItem(item)) SetFailedFile(item->ID(), err);
  }
  DispatchJobProgress();
}

void Job::AddSkippedAsset(const SkippedAsset& asset, const Error& err) {
  AddSkippedAssets({asset}, err);
}

bool Job::claimAsset(const std::string& assetID) {
  std::lock_guard lock(plannedMu_);
  return planned_.insert(assetID).second;
}

void Job::AddDuplicateAsset(const SkippedAsset& asset, const std::string& assetType) {
  int64_t n;
  {
    std::lock_guard lock(plannedMu_);
    n = ++duplicates_;
  }
  // An item ID of its own: the job holds one item per ID.
  auto item = transfer::NewFile(Sprintf("%s#%lld", asset.ID.c_str(), static_cast<long long>(n)),
                                ID, asset.Name, asset.Name, asset.Filesize,
                                transfer::TransferType::Download);
  item->SetAssetID(asset.ID);
  if (AddItem(item)) {
    SetFailedFile(item->ID(),
                  Error(Sprintf("Skipping download because the %s is already part of this "
                                "download: %s",
                                assetType.c_str(), logger::EscapeForLog(asset.Name).c_str())));
  }
  DispatchJobProgress();
}

void Job::UpdateProgress(const PartProgress& progress) {
  auto file = std::dynamic_pointer_cast<File>(ItemByID(progress.FileID));
  if (!file || IsCanceled()) return;

  const bool final = progress.State == State::Complete || progress.State == State::Canceled;
  // A final report of a part that is no longer in transfer (its file failed or was tried again
  // meanwhile) must not count as one of the file's finished parts.
  if (final && !SetFilePartComplete(progress.ID)) return;

  if (file->GetState() < State::Started) {
    LogState("🚀 Started", *file);
    auto started = file->GetItemProgress();
    // A file that is being tried again does not announce a new start.
    if (started.RetryCount == 0) {
      started.State = State::Started;
      DispatchItemProgress(std::move(started));
    }
  }

  const int64_t oldSize = file->Size();
  const bool partsDone = file->handleProgress(progress);
  DispatchItemProgress(file->GetItemProgress());

  if (progress.State == State::Started) {
    const int64_t newSize = file->Size();
    if (newSize != oldSize) CorrectFileSize(oldSize, newSize);
  }
  if (partsDone) {
    auto self = std::static_pointer_cast<Job>(shared_from_this());
    Go([self, file] { self->verify(file); });
  }
  DispatchJobProgressDebounced();
}

void Job::verify(const std::shared_ptr<File>& file) {
  auto checksum = file->verify();
  std::optional<Error> err;
  if (!checksum) err = checksum.error();
  if (!err) {
    // Verified bytes that cannot take their name would fail the same way again.
    if (auto moved = file->finish()) {
      SetFailedFile(file->ID(), *moved);
      DispatchJobProgress();
      return;
    }
  }
  OnFileVerification(
      file, checksum.value_or(""), [file] { return file->initParts(); }, err);
}

std::shared_ptr<transfer::ManagedJob> NewJob(const ContextPtr& ctx, const std::string& id,
                                             const std::shared_ptr<client::TandrelClient>& client,
                                             transfer::TimingPtr timing) {
  return std::make_shared<Job>(ctx, id, transfer::TransferType::Download, client,
                               std::move(timing));
}

transfer::JobConstructor JobMaker(transfer::TimingPtr timing) {
  return [timing](const ContextPtr& ctx, const std::string& id,
                  const std::shared_ptr<client::TandrelClient>& client) {
    return NewJob(ctx, id, client, timing);
  };
}

}  // namespace tandrel::download
