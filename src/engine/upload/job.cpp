#include "engine/upload/job.h"

#include "common/format.h"
#include "common/task.h"
#include "engine/api/assets.h"

namespace tandrel::upload {

using transfer::PartProgress;
using transfer::State;

Job::Job(const ContextPtr& ctx, std::string id, std::shared_ptr<client::TandrelClient> client,
         transfer::TimingPtr timing, UploadTimingPtr uploadTiming)
    : transfer::Job(ctx, std::move(id), transfer::TransferType::Upload, std::move(client),
                    std::move(timing)),
      uploadTiming_(std::move(uploadTiming)) {}

std::shared_ptr<Job> Job::self() { return std::static_pointer_cast<Job>(shared_from_this()); }

std::shared_ptr<File> Job::fileByID(const std::string& id) const {
  return std::dynamic_pointer_cast<File>(ItemByID(id));
}

std::string Job::FileIDOfAsset(const std::string& assetID) const {
  std::lock_guard lock(assetMu_);
  auto it = assetIDToFileID_.find(assetID);
  return it == assetIDToFileID_.end() ? "" : it->second;
}

void Job::AddItems(const std::vector<std::shared_ptr<transfer::JobItem>>& items) {
  bool startCheck = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& item : items) {
      if (auto file = std::dynamic_pointer_cast<File>(item)) {
        if (!file->ParentAssetID().empty()) {
          itemIDs_.Push(file->ID());
        } else {
          folderTree_[file->ParentID()].push_back({file->ID(), false});
        }
        AddItem(file);
      } else if (auto folder = std::dynamic_pointer_cast<Folder>(item)) {
        folderTree_[folder->ID()].clear();
        if (!folder->ParentAssetID().empty()) {
          itemIDs_.Push(folder->ID());
        } else {
          folderTree_[folder->ParentID()].push_back({folder->ID(), true});
        }
        AddItem(folder);
      }
    }
    startCheck = !statusCheckStarted_;
    statusCheckStarted_ = true;
  }
  DispatchJobProgress();
  if (startCheck) {
    auto job = self();
    Go([job] { job->periodicallyCheckUnverifiedFiles(); });
  }
  startCreations();
}

void Job::AddSkippedItem(const std::string& path, const std::optional<EntryInfo>& info,
                         const Error& err) {
  const std::string id = "failed-" + NewItemID();
  auto item = transfer::NewFile(id, ID, BaseName(path), path, info ? info->Size : 0,
                                transfer::TransferType::Upload);
  if (AddItem(item)) SetFailedFile(id, err);
}

void Job::ConnectToSocketChannels(const std::string&, const std::shared_ptr<transfer::Manager>&) {}

// ---------------------------------------------------------------------------------------------
// Creation of assets

std::shared_ptr<transfer::FilePart> Job::NextFilePart() {
  if (auto part = transfer::Job::NextFilePart()) return part;
  startCreations();
  return nullptr;
}

void Job::startCreations() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    if (canceling_ || IsCanceled() || IsPaused()) return;
    while (creationsInFlight_ < uploadTiming_->maxCreations) {
      auto id = itemIDs_.Pop();
      if (!id) break;
      ++creationsInFlight_;
      ids.push_back(std::move(*id));
    }
  }
  for (auto& id : ids) {
    auto job = self();
    Go([job, id = std::move(id)] { job->createNext(id); });
  }
}

void Job::createNext(const std::string& id) {
  bool queuedParts = false;
  auto item = ItemByID(id);
  if (auto folder = std::dynamic_pointer_cast<Folder>(item)) {
    createFolder(folder);
  } else if (auto file = std::dynamic_pointer_cast<File>(item)) {
    auto job = self();
    Go([job, file] { job->calculateChecksum(file); });
    if (!file->IsCanceled() && createAsset(file)) {
      enqueueFileParts(file);
      queuedParts = true;
    }
  } else if (item) {
    SetFailedFile(id, Error(Sprintf("Unknown item ID %s", id.c_str())));
  }
  {
    std::lock_guard lock(mutex_);
    --creationsInFlight_;
  }
  // Queued parts ask the manager for a pass, whose NextFilePart goes on with the creations;
  // anything else goes on from here.
  if (!queuedParts) startCreations();
}

std::optional<api::Asset> Job::requestAssetUntilSucceeded(UploadItem& item) {
  while (!item.IsCanceled()) {
    auto asset = item.requestAsset(TandrelClient);
    // A record without an ID names no asset: its children or parts could never follow.
    if (asset && !asset->ID.empty()) return std::move(*asset);
    if (item.IsCanceled()) return std::nullopt;
    const Error err = asset ? Error("The service answered without an asset ID") : asset.error();
    Log->Write(Sprintf("❗️Failed to create database entry for %s: '%s'. Retrying in 2 seconds.\n%s",
                       item.IsFolder() ? "folder" : "file", item.Name().c_str(),
                       err.Message().c_str()));
    if (!Context->Sleep(uploadTiming_->createRetryWait)) return std::nullopt;
  }
  return std::nullopt;
}

void Job::createFolder(const std::shared_ptr<Folder>& folder) {
  auto asset = requestAssetUntilSucceeded(*folder);
  if (!asset) return;
  folder->SetAssetID(asset->ID);
  {
    std::lock_guard lock(mutex_);
    for (const auto& child : folderTree_[folder->ID()]) {
      auto item = ItemByID(child.id);
      if (auto f = std::dynamic_pointer_cast<Folder>(item)) {
        f->SetParentAssetID(asset->ID);
      } else if (auto file = std::dynamic_pointer_cast<File>(item)) {
        file->SetParentAssetID(asset->ID);
      }
      itemIDs_.Push(child.id);
    }
    folderTree_.erase(folder->ID());
  }
  SetSucceededFolder(folder);
}

bool Job::createAsset(const std::shared_ptr<File>& file) {
  auto current = file->Asset();
  if (!current || current->ID.empty()) {
    auto asset = requestAssetUntilSucceeded(*file);
    if (!asset) return false;
    file->setAsset(*asset);
    DispatchItemProgress(file->GetItemProgress());
    current = std::move(asset);
  }
  bool orphaned = false;
  {
    std::lock_guard lock(mutex_);
    if (canceling_) {
      orphaned = true;
    } else {
      std::lock_guard assets(assetMu_);
      assetIDToFileID_[current->ID] = file->ID();
    }
  }
  if (orphaned) {
    // Created while the job was being canceled, after the cancel collected the assets to delete.
    auto client = TandrelClient;
    Go([client, id = current->ID] {
      (void)api::DeleteAssets(tandrel::Context::Background(), {id}, client);
    });
    return false;
  }
  return true;
}

std::vector<std::shared_ptr<transfer::FilePart>> Job::partsOrFail(
    const std::shared_ptr<File>& file) {
  auto parts = file->initParts();
  if (!parts) {
    SetFailedFile(file->ID(), parts.error());
    return {};
  }
  return std::move(*parts);
}

void Job::enqueueFileParts(const std::shared_ptr<File>& file) { AddFileParts(partsOrFail(file)); }

bool Job::renewAsset(const std::shared_ptr<File>& file, const std::string& oldAssetID) {
  file->resetForRetry();
  {
    std::lock_guard lock(assetMu_);
    assetIDToFileID_.erase(oldAssetID);
  }
  auto client = TandrelClient;
  auto ctx = Context;
  Go([client, ctx, oldAssetID] { (void)api::DeleteAssets(ctx, {oldAssetID}, client); });
  return createAsset(file);
}

// ---------------------------------------------------------------------------------------------
// Progress and outcomes

void Job::UpdateProgress(const PartProgress& progress) {
  auto file = fileByID(progress.FileID);
  if (!file || IsCanceled()) return;

  const bool final = progress.State == State::Complete || progress.State == State::Canceled;
  // A final report of a part that is no longer in transfer (its file failed or got a new asset
  // meanwhile) must not count as one of the file's finished parts.
  if (final && !SetFilePartComplete(progress.ID)) return;

  if (file->GetState() == State::Pending) {
    LogState("🚀 Started", *file);
    auto started = file->GetItemProgress();
    // A file that is being sent again does not announce a new start.
    if (started.RetryCount == 0) {
      started.State = State::Started;
      DispatchItemProgress(std::move(started));
    }
  }
  file->SetPartProgress(progress);
  DispatchItemProgress(file->GetItemProgress());
  if (final) file->SetPartCompleted();
  DispatchJobProgressDebounced();

  if (final && file->IsPartsComplete() && !file->IsComplete()) {
    LogState("🔨 Assembling file parts", *file);
    DispatchItemProgress(file->GetItemProgress());
    DispatchJobProgress();
    auto job = self();
    Go([job, file] { job->verify(file, false); });
  }
}

void Job::retryAssetUpload(const std::shared_ptr<File>& file, const std::string& assetID) {
  {
    std::lock_guard lock(mutex_);
    // One re-creation at a time: a later status check may find the file before it is reset.
    if (!retrying_.insert(file->ID()).second) return;
  }
  file->OnFailure();
  if (file->CanRetry()) {
    if (renewAsset(file, assetID)) {
      Retry(file, [this, file] { return partsOrFail(file); },
            Error(Sprintf("%s | ID: %s | %s", PadRight("Retrying upload", 24).c_str(),
                          assetID.c_str(), file->Path().c_str())));
    }
  } else {
    SetFailedFile(file->ID(),
                  Error(Sprintf("Upload retries failed for asset ID: %s", assetID.c_str())));
  }
  std::lock_guard lock(mutex_);
  retrying_.erase(file->ID());
}

void Job::Cancel() {
  std::vector<std::string> unfinished;
  {
    // From here on a creation that ends deletes its own asset (createAsset).
    std::lock_guard lock(mutex_);
    canceling_ = true;
    std::unordered_map<std::string, std::string> assets;
    {
      std::lock_guard assetsLock(assetMu_);
      assets = assetIDToFileID_;
    }
    for (const auto& [assetID, fileID] : assets) {
      auto file = fileByID(fileID);
      if (file && !transfer::IsAllPartsDone(file->GetState())) unfinished.push_back(assetID);
    }
  }
  transfer::Job::Cancel();
  if (unfinished.empty()) return;
  // The job's context has ended: the deletion runs under one of its own.
  auto client = TandrelClient;
  Go([client, unfinished = std::move(unfinished)] {
    (void)api::DeleteAssets(tandrel::Context::Background(), unfinished, client);
  });
}

transfer::JobConstructor JobMaker(transfer::TimingPtr timing, UploadTimingPtr uploadTiming) {
  return [timing, uploadTiming](const ContextPtr& ctx, const std::string& id,
                                const std::shared_ptr<client::TandrelClient>& client)
             -> std::shared_ptr<transfer::ManagedJob> {
    return std::make_shared<Job>(ctx, id, client, timing, uploadTiming);
  };
}

}  // namespace tandrel::upload
