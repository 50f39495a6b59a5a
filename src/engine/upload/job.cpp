#include "engine/upload/job.h"

#include <cstdlib>

#include "common/format.h"
#include "common/task.h"
#include "common/without_cancel.h"
#include "engine/api/assets.h"
#include "engine/api/credentials.h"
#include "engine/api/jwt.h"
#include "engine/api/project.h"
#include "engine/client/client_failure.h"
#include "engine/logger/log_manager.h"
#include "engine/logger/utils.h"
#include "engine/upload/children.h"

namespace tandrel::upload {

using transfer::PartProgress;
using transfer::State;

namespace {

// Look-up attempts for the project of the realtime link.
constexpr int kProjectLookupRetries = 3;

// The data of an "UploadProgressClient" event; members in the byte order of their keys.
struct UploadProgress {
  std::string assetID;
  int64_t sentBytes = 0;
  int64_t totalBytes = 0;
  template <class V>
  void JsonFields(V& v) {
    v("asset_id", assetID);
    v("sent_bytes", sentBytes);
    v("total_bytes", totalBytes);
  }
};

}  // namespace

std::shared_ptr<File> FileByID(const Job& job, const std::string& id) {
  return std::dynamic_pointer_cast<File>(job.ItemByID(id));
}

std::vector<std::shared_ptr<transfer::FilePart>> UnpreparedPart(const File& file) {
  return {file.NewPart("", {0, 0}, 0)};
}

Driver::Driver(client::ClientPtr client, UploadTimingPtr timing, EnvPtr env)
    : client_(std::move(client)), timing_(std::move(timing)), env_(std::move(env)) {}

std::string Driver::UnverifiedItemName(const std::string& assetID) const {
  return env_->apiUrl + "/player/" + assetID;
}

std::shared_ptr<Job> NewJob(const ContextPtr& ctx, const std::string& id,
                            std::shared_ptr<Driver> driver, std::shared_ptr<logger::FileLogger> log,
                            transfer::TimingPtr timing) {
  return std::make_shared<Job>(ctx, id, transfer::TransferType::Upload, std::move(driver),
                               std::move(log), std::move(timing));
}

std::string Driver::FileIDOfAsset(const std::string& assetID) const {
  MutexLock lock(assetMu_);
  auto it = assetIDToFileID_.find(assetID);
  return it == assetIDToFileID_.end() ? "" : it->second;
}

void Driver::AddItems(Job& job, const std::vector<std::shared_ptr<transfer::JobItem>>& items) {
  std::vector<std::shared_ptr<File>> release;
  bool first = false;
  {
    MutexLock lock(mutex_);
    for (const auto& item : items) {
      if (auto file = std::dynamic_pointer_cast<File>(item)) {
        if (!job.AddItem(file)) continue;
        if (!file->ParentAssetID().empty()) {
          release.push_back(file);
        } else {
          folderTree_[file->ParentID()].push_back({file->ID(), false});
        }
      } else if (auto folder = std::dynamic_pointer_cast<Folder>(item)) {
        if (!job.AddItem(folder)) continue;
        folderTree_[folder->ID()].clear();
        if (!folder->ParentAssetID().empty()) {
          folderIDs_.Push(folder->ID());
        } else {
          folderTree_[folder->ParentID()].push_back({folder->ID(), true});
        }
      }
    }
    first = !started_;
    started_ = true;
  }
  if (first) {
    std::weak_ptr<Driver> weak = weak_from_this();
    job.Ctx->AfterFunc([weak] {
      if (auto self = weak.lock()) self->OnJobEnded();
    });
    auto self = shared_from_this();
    auto owner = job.shared_from_this();
    Go([self, owner] { self->PeriodicallyCheckUnverifiedFiles(owner); });
  }
  for (const auto& file : release) ReleaseFile(job, file);
  job.DispatchJobProgress();
  StartFolderCreations(job);
}

void Driver::AddSkippedItem(Job& job, const std::string& path,
                            const std::optional<EntryInfo>& info, const Error& err) {
  const std::string id = "failed-" + NewItemID();
  auto item = transfer::NewFile(id, job.ID, BaseName(path), path, info ? info->Size : 0,
                                transfer::TransferType::Upload);
  if (job.AddItem(item)) job.SetFailedFile(id, err);
}

std::string Driver::ProjectChannel(const std::string& projectID, bool isPrivate) {
  return (isPrivate ? "projects.private:" : "projects:") + projectID;
}

void Driver::ConnectToSocketChannels(Job& job, const std::string& folderAssetID,
                                     const std::shared_ptr<transfer::RealtimeLink>& link) {
  if (!link) return;
  // The link is optional: a service that keeps failing this look-up must not hold the upload.
  auto project = api::GetProjectByAssetID(job.Ctx, folderAssetID,
                                          client_->WithMaxRetries(kProjectLookupRetries));
  if (!project) {
    job.Log->Println("Failed to connect to the realtime server. Don't worry we got a plan B");
    return;
  }
  link->Connect(
      [client = client_](const ContextPtr& renewCtx) { client->RenewAuthToken(renewCtx); },
      [credentials = env_->credentials] {
        return api::jwt::ShouldRefreshAuthToken(credentials->AccessToken());
      });
  const std::string topic = ProjectChannel(project->ID, project->IsPrivate);
  link->Join(job.ID, topic);
  std::weak_ptr<transfer::RealtimeLink> weak = link;
  {
    MutexLock lock(mutex_);
    jobID_ = job.ID;
    projectChannel_ = topic;
    leaveChannelFunc_ = [weak](const std::string& jobID, const std::string& t) {
      if (auto l = weak.lock()) l->Leave(jobID, t);
    };
    pushToChannelFunc_ = [weak](const std::string& t, const std::string& event,
                                json::Encodable payload) {
      if (auto l = weak.lock()) l->Push(t, event, std::move(payload));
    };
  }
  // A job that ended before its leave could be bound leaves here (the leave runs once).
  if (job.IsCanceled()) LeaveSocketChannel();
}

void Driver::LeaveSocketChannel() {
  LeaveFunc leave;
  std::string jobID, topic;
  {
    MutexLock lock(mutex_);
    leave = std::exchange(leaveChannelFunc_, nullptr);
    pushToChannelFunc_ = nullptr;
    jobID = jobID_;
    topic = projectChannel_;
  }
  if (leave) leave(jobID, topic);
}

void Driver::PushSocketProgressUpdateEvent(File& file, bool force) {
  // Asked also when forced: the first call opens the file's first window.
  const bool due = file.CanSendUploadProgress(timing_->progressInterval);
  if (!due && !force) return;
  PushFunc push;
  std::string topic;
  {
    MutexLock lock(mutex_);
    push = pushToChannelFunc_;
    topic = projectChannel_;
  }
  if (!push) return;
  file.SetLastSentProgress(file.timing()->Now());
  push(topic, "UploadProgressClient",
       UploadProgress{file.AssetID(), file.Progress().Bytes, file.Size()});
}

// ---------------------------------------------------------------------------------------------
// Creation of assets

void Driver::ReleaseFile(Job& job, const std::shared_ptr<File>& file) {
  std::optional<ResumedFile> resumed;
  {
    MutexLock lock(mutex_);
    if (auto node = resumed_.extract(file->ID())) resumed = std::move(node.mapped());
  }
  if (resumed) return ReleaseResumedFile(job, file, *resumed);
  job.AddFileParts(UnpreparedPart(*file));
}

void Driver::ReleaseResumedFile(Job& job, const std::shared_ptr<File>& file,
                                const ResumedFile& resumed) {
  if (resumed.reuse == FileDecision::Verified) {
    CountAsUp(job, file);
    // As the earlier run left it: verified by hash, or completed by size.
    file->SetState(resumed.xxHash.empty() ? State::Complete : State::Verified);
    job.SetSucceededFile(file, resumed.xxHash);
    return;
  }
  // Every part at the store: only the verification is left. The parts count as done before the
  // checksum task starts, so that whichever of it and the service's hash comes last verifies.
  const bool partsDone = resumed.allIn && CountAsUp(job, file);
  if (auto started = StartFile(job, file); !started) {
    job.SetFailedFile(file->ID(), started.error());
    return;
  }
  if (resumed.allIn) {
    if (partsDone) {
      {
        MutexLock lock(mutex_);
        partsArrived_.insert(file->ID());
      }
      Go([self = shared_from_this(), owner = job.shared_from_this(), file] {
        self->VerifyFile(*owner, file);
      });
    }
    return;
  }
  auto parts = file->InitParts();
  if (!parts) {
    job.SetFailedFile(file->ID(), parts.error());
    return;
  }
  std::vector<std::shared_ptr<transfer::FilePart>> missing;
  int64_t reused = 0;
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    if (!resumed.accepted.contains(static_cast<int64_t>(i))) {
      missing.push_back(part);
      continue;
    }
    const int64_t length = part->Range.Length;
    file->RecordPartReport(transfer::NewPartProgress(*part, length, length, file->Size(),
                                                     std::nullopt, State::Complete));
    reused += length;
  }
  file->SetReusedBytes(reused);
  job.AddReusedBytes(reused);
  job.AddFileParts(missing);
}

bool Driver::CountAsUp(Job& job, const std::shared_ptr<File>& file) {
  const int64_t size = file->Size();
  const bool done = file->RecordPartReport(PartProgress{
      file->ID() + "@0", file->ID(), job.ID, size, size, size, std::nullopt, State::Complete});
  file->SetReusedBytes(size);
  job.AddReusedBytes(size);
  return done;
}

void Driver::SetJournal(std::shared_ptr<resume::Journal> journal) {
  MutexLock lock(mutex_);
  journal_ = std::move(journal);
}

void Driver::ResumeFile(const std::string& fileID, ResumedFile resumed) {
  MutexLock lock(mutex_);
  resumed_[fileID] = std::move(resumed);
}

void Driver::Record(const std::string& record) {
  std::shared_ptr<resume::Journal> journal;
  {
    MutexLock lock(mutex_);
    journal = journal_;
  }
  if (journal) journal->Append(record);
}

void Driver::StartFolderCreations(Job& job) {
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    if (ended_ || job.IsCanceled() || job.IsPaused()) return;
    while (creationsInFlight_ < timing_->maxCreations) {
      auto id = folderIDs_.Pop();
      if (!id) break;
      ++creationsInFlight_;
      ids.push_back(std::move(*id));
    }
  }
  for (auto& id : ids) {
    Go([self = shared_from_this(), owner = job.shared_from_this(), id = std::move(id)] {
      if (auto folder = std::dynamic_pointer_cast<Folder>(owner->ItemByID(id))) {
        self->CreateFolder(*owner, folder);
      }
      {
        MutexLock lock(self->mutex_);
        --self->creationsInFlight_;
      }
      self->StartFolderCreations(*owner);
    });
  }
}

namespace {

// The service may have made the record although no answer names it: an answer that could not
// be read (cut short, another shape, too large), a server error (a gateway's page after the
// service acted) or no answer at all. Not after a 4xx: the request was refused or never taken.
bool MayHaveMade(const Result<api::Asset>& asset) {
  if (asset) return true;  // a record without an ID
  const int status = client::HttpStatusOf(asset.error());
  return status == 0 || status >= 500 || (status >= 200 && status < 300);
}

}  // namespace

Result<std::optional<api::Asset>> Driver::FindLostCreation(Job& job, const JournalRecord& creating) {
  // Also for an item canceled meanwhile: what the request made is deleted all the same.
  auto children = ListChildren(WithoutCancel(job.Ctx), creating.Parent, client_);
  if (!children) return Fail(children.error());
  std::optional<api::Asset> made;
  {
    MutexLock lock(assetMu_);
    const api::Asset* found = FindCreated(creating, *children, knownAssets_, kCreatedSkewSeconds);
    if (!found) return made;
    knownAssets_.insert(found->ID);
    made = *found;
  }
  if (creating.Folder) return made;
  job.Log->Println(Sprintf(
      "Deleting the asset %s made by a create request whose answer was lost",
      logger::EscapeForLog(made->ID).c_str()));
  DeleteAssetsAsync({made->ID});
  return std::optional<api::Asset>();
}

Result<api::Asset> Driver::RequestAsset(Job& job, UploadItem& item, const JournalRecord& creating) {
  const char* kind = item.IsFolder() ? "folder" : "file";
  const std::string name = logger::EscapeForLog(item.Name());
  // The last request may have made a record no answer named: it is looked for before anything is
  // asked again, so that one item never leaves two assets.
  bool unanswered = false;
  // Giving up: what a lost answer's request made is not left behind either.
  auto settle = [&] {
    if (unanswered) (void)FindLostCreation(job, creating);
  };
  for (int attempt = 1;; ++attempt) {
    std::optional<Error> lookup;
    if (unanswered) {
      auto made = FindLostCreation(job, creating);
      if (!made) {
        lookup = made.error();
      } else if (*made) {
        return std::move(**made);  // a folder: used as if the answer had named it
      } else {
        unanswered = false;
      }
    }
    if (item.IsCanceled()) {
      settle();
      return Fail("The item was canceled");
    }
    Result<api::Asset> asset =
        lookup ? Result<api::Asset>(Fail(*lookup)) : item.RequestAsset(client_);
    // A record without an ID names no asset: its children or parts could never follow.
    if (asset && !asset->ID.empty()) return std::move(*asset);
    if (!lookup && MayHaveMade(asset)) unanswered = true;
    if (item.IsCanceled()) {
      settle();
      return Fail("The item was canceled");
    }
    const Error err = asset ? Error("The service answered without an asset ID") : asset.error();
    if (client::IsPermanentStatus(client::HttpStatusOf(err))) {
      return Fail(Sprintf("Failed to create database entry for %s: '%s'. The service refused it: %s",
                          kind, name.c_str(), err.Message().c_str()));
    }
    if (attempt >= timing_->createAttempts) {
      settle();
      return Fail(Sprintf("Failed to create database entry for %s: '%s'. Gave up after %d attempts: %s",
                          kind, name.c_str(), attempt, err.Message().c_str()));
    }
    const Duration wait = timing_->CreateRetryWait(attempt);
    job.Log->Write(Sprintf(
        "❗️Failed to create database entry for %s: '%s'. Retrying in %g seconds.\n%s", kind,
        name.c_str(), std::chrono::duration<double>(wait).count(), err.Message().c_str()));
    if (!env_->clock->SleepFor(*job.Ctx, wait)) {
      settle();
      return Fail("The job ended");
    }
  }
}

Result<api::Asset> Driver::CreateAsset(Job& job, UploadItem& item, const std::string& path,
                                       int64_t size, const std::string& parentAssetID) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const JournalRecord creating =
      CreatingRequest(path, item.Name(), item.IsFolder(), size, parentAssetID, now);
  Record(json::Encode(creating));
  return RequestAsset(job, item, creating);
}

void Driver::CreateFolder(Job& job, const std::shared_ptr<Folder>& folder) {
  // A folder an earlier run created comes with its asset.
  std::string assetID = folder->AssetID();
  if (assetID.empty()) {
    auto asset = CreateAsset(job, *folder, folder->Path(), 0, folder->ParentAssetID());
    if (asset && (folder->IsCanceled() || job.IsCanceled())) {
      // Answered after a cancel: the folder stays, as every folder of a canceled job does.
      Record(FolderRecord(folder->Path(), asset->ID, folder->ParentAssetID()));
      return;
    }
    if (!asset) {
      if (folder->IsCanceled() || job.IsCanceled()) return;
      job.SetFailedFile(folder->ID(), asset.error());
      FailContents(job, folder->ID(),
                   Error(Sprintf("Not uploaded: its folder '%s' could not be created",
                                 logger::EscapeForLog(folder->Name()).c_str())));
      return;
    }
    assetID = asset->ID;
    folder->SetAssetID(assetID);
    Record(FolderRecord(folder->Path(), assetID, folder->ParentAssetID()));
  }
  {
    MutexLock assets(assetMu_);
    knownAssets_.insert(assetID);
  }
  std::vector<std::shared_ptr<File>> files;
  {
    MutexLock lock(mutex_);
    for (const auto& child : folderTree_[folder->ID()]) {
      auto item = job.ItemByID(child.id);
      if (auto f = std::dynamic_pointer_cast<Folder>(item)) {
        f->SetParentAssetID(assetID);
        folderIDs_.Push(child.id);
      } else if (auto file = std::dynamic_pointer_cast<File>(item)) {
        file->SetParentAssetID(assetID);
        files.push_back(std::move(file));
      }
    }
    folderTree_.erase(folder->ID());
  }
  for (const auto& file : files) ReleaseFile(job, file);
  job.SetSucceededFolder(folder);
}

void Driver::FailContents(Job& job, const std::string& folderID, const Error& err) {
  std::vector<std::string> contents;
  {
    MutexLock lock(mutex_);
    std::vector<std::string> folders{folderID};
    while (!folders.empty()) {
      auto node = folderTree_.extract(folders.back());
      folders.pop_back();
      if (node.empty()) continue;
      for (const auto& child : node.mapped()) {
        contents.push_back(child.id);
        if (child.isFolder) folders.push_back(child.id);
      }
    }
  }
  for (const auto& id : contents) job.SetFailedFile(id, err);
}

Result<void> Driver::CreateFileAsset(Job& job, const std::shared_ptr<File>& file) {
  auto current = file->Asset();
  if (current && !current->ID.empty()) {
    {
      MutexLock lock(mutex_);
      if (!ended_) {
        MutexLock assets(assetMu_);
        assetIDToFileID_[current->ID] = file->ID();
        knownAssets_.insert(current->ID);
        return {};
      }
    }
    // Reused from an earlier run while the job ended, after its clean-up collected the assets.
    DeleteAssetsAsync({current->ID});
    return Fail("The job ended");
  }
  {
    MutexLock lock(mutex_);
    if (ended_) return Fail("The job ended");
    ++fileCreations_;
  }
  auto asset = CreateAsset(job, *file, file->Path(), file->Size(), file->ParentAssetID());
  const bool canceled = file->IsCanceled();
  if (asset) {
    Record(FileRecord(file->Path(), file->Listed(), *asset, file->ParentAssetID(),
                      file->MimeType()));
    if (!canceled) file->SetAsset(*asset);
  }
  {
    MutexLock lock(mutex_);
    // Tracked before the clean-up may run: a record made for a file canceled meanwhile is
    // deleted with the job's other failed and canceled uploads.
    if (asset) {
      MutexLock assets(assetMu_);
      assetIDToFileID_[asset->ID] = file->ID();
      knownAssets_.insert(asset->ID);
    }
    --fileCreations_;
  }
  creationsAnswered_.NotifyAll();
  if (!asset) return Fail(asset.error());
  if (canceled) return Fail("The item was canceled");
  job.DispatchItemProgress(file->GetItemProgress());
  return {};
}

Result<void> Driver::PreparePart(Job& job, transfer::FilePart& part) {
  auto file = FileByID(job, part.FileID);
  if (!file) return Fail(Sprintf("Unknown item ID %s", part.FileID.c_str()));
  // Upload URLs are not renewed: the storage's expiry fails the file.
  if (part.HasExpiredURL) return Fail("The signed upload URL expired");
  if (auto started = StartFile(job, file); !started) return Fail(started.error());
  auto parts = file->InitParts();
  if (!parts) return Fail(parts.error());
  // This part becomes the first; the others join the queue behind the job's waiting parts.
  const auto& first = parts->front();
  part.URL = first->URL;
  part.Range = first->Range;
  part.MimeType = first->MimeType;
  job.AddFileParts({parts->begin() + 1, parts->end()});
  return {};
}

Result<void> Driver::StartFile(Job& job, const std::shared_ptr<File>& file) {
  // The file's turn: its type is read from its start, through the file the walk listed, before
  // any asset exists for it.
  if (auto r = file->DetectContentType(); !r) return Fail(r.error());
  bool startChecksum = false;
  {
    MutexLock lock(mutex_);
    startChecksum = checksumStarted_.insert(file->ID()).second;
  }
  if (startChecksum) {
    Go([self = shared_from_this(), owner = job.shared_from_this(), file] {
      self->CalculateChecksum(*owner, file);
    });
  }
  return CreateFileAsset(job, file);
}

void Driver::PrepareRetry(Job& job, transfer::File& f) {
  // The new attempt sends every byte again: none of them is reused any more.
  job.AddReusedBytes(-f.ReusedBytes());
  auto* file = dynamic_cast<File*>(&f);
  if (!file) return;
  const std::string oldAssetID = file->AssetID();
  file->ResetForRetry();
  {
    MutexLock lock(mutex_);
    partsArrived_.erase(file->ID());
  }
  if (oldAssetID.empty()) return;
  {
    MutexLock lock(assetMu_);
    assetIDToFileID_.erase(oldAssetID);
  }
  DeleteAssetsAsync({oldAssetID});
}

void Driver::DeleteAssetsAsync(std::vector<std::string> ids, bool recorded) {
  auto pending = env_->cleanups;
  if (pending) pending->Add();
  std::shared_ptr<resume::Journal> journal;
  if (recorded) {
    MutexLock lock(mutex_);
    journal = journal_;
  }
  if (journal) recordedDeletes_->Add();
  Go([client = client_, pending, deadline = timing_->cleanupDeadline, journal,
      recordedDeletes = recordedDeletes_, ids = std::move(ids)] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), deadline);
    const auto failures = api::DeleteAssetBatches(ctx, ids, client);
    cancel();
    if (journal) {
      std::unordered_set<std::string> failed;
      for (const auto& failure : failures) {
        failed.insert(failure.AssetIDs.begin(), failure.AssetIDs.end());
      }
      std::vector<std::string> records;
      for (const auto& id : ids) {
        if (!failed.contains(id)) records.push_back(DeletedRecord(id));
      }
      journal->Append(records);
      recordedDeletes->Done();
    }
    if (pending) pending->Done();
  });
}

// ---------------------------------------------------------------------------------------------
// Progress and outcomes

bool Driver::HandlePartReport(Job&, transfer::File& file, const PartProgress& report) {
  if (report.State == State::Complete) {
    // The part's index follows the last '@' of its ID ("<file ID>@<index>").
    const auto at = report.ID.rfind('@');
    if (at != std::string::npos) {
      Record(PartRecord(file.AssetID(), std::strtoll(report.ID.c_str() + at + 1, nullptr, 10)));
    }
  }
  const bool partsDone = file.RecordPartReport(report);
  if (partsDone) {
    MutexLock lock(mutex_);
    partsArrived_.insert(file.ID());
  }
  if (auto* upload = dynamic_cast<File*>(&file)) PushSocketProgressUpdateEvent(*upload, partsDone);
  return partsDone;
}

void Driver::RetryAssetUpload(Job& job, const std::shared_ptr<File>& file,
                              const std::string& assetID) {
  {
    MutexLock lock(mutex_);
    // One re-creation at a time: a later status check may find the file before it is reset.
    if (!retrying_.insert(file->ID()).second) return;
  }
  file->OnFailure();
  if (file->CanRetry()) {
    job.Retry(
        file, [file] { return UnpreparedPart(*file); },
        Error(Sprintf("%s | ID: %s | %s", PadRight("Retrying upload", 24).c_str(),
                      assetID.c_str(), file->Path().c_str())));
  } else {
    job.SetFailedFile(file->ID(),
                      Error(Sprintf("Upload retries failed for asset ID: %s", assetID.c_str())));
  }
  MutexLock lock(mutex_);
  retrying_.erase(file->ID());
}

void Driver::OnJobEnded() { LeaveSocketChannel(); }

void Driver::FinishJob(Job& job) {
  DeleteFailedAssets(job);
  // The journal names the earlier run's assets being deleted until the service confirms it: it
  // stays until those deletes end (bounded by their deadline), so that a kill meanwhile leaves
  // them to a later run.
  recordedDeletes_->Wait();
  // The job ended: nothing of it is left to resume.
  std::shared_ptr<resume::Journal> journal;
  {
    MutexLock lock(mutex_);
    journal = std::exchange(journal_, nullptr);
  }
  if (journal) journal->Remove();
}

void Driver::DeleteFailedAssets(Job& job) {
  struct Entry {
    std::string assetID, fileID;
    bool arrived;
  };
  std::vector<Entry> entries;
  {
    MutexLock lock(mutex_);
    // A create request already sent runs to its answer: the asset it names joins the others.
    while (fileCreations_ > 0) creationsAnswered_.Wait(mutex_);
    ended_ = true;
    MutexLock assets(assetMu_);
    for (const auto& [assetID, fileID] : assetIDToFileID_) {
      entries.push_back({assetID, fileID, partsArrived_.contains(fileID)});
    }
  }
  // A file that failed keeps no asset: whatever bytes it holds are not the file's. A canceled
  // file whose bytes are all up keeps its asset: the service assembles it as sent.
  std::vector<std::string> doomed;
  for (const auto& e : entries) {
    auto item = job.ItemByID(e.fileID);
    if (!e.arrived || !item || item->Status().State == State::Error) doomed.push_back(e.assetID);
  }
  if (doomed.empty()) return;
  // The job's context may have ended; the client's retry lines still go to the job's log.
  auto [ctx, cancel] = Context::WithTimeout(
      Context::WithValue(Context::Background(), logger::kContextIDKey, job.ID),
      timing_->cleanupDeadline);
  for (const auto& failure : api::DeleteAssetBatches(ctx, doomed, client_)) {
    for (const auto& id : failure.AssetIDs) {
      job.Log->Write(Sprintf("❗️ Could not delete the asset %s of a file that was not uploaded\n%s",
                             logger::EscapeForLog(id).c_str(), failure.Err.Message().c_str()));
    }
  }
  cancel();
}

}  // namespace tandrel::upload
