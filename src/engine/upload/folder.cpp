/*
 * Keeps the upload job's item for a local directory: the service folder's asset ID, its parent
 * links, a cancelable child context and a failure, each read and written under mutex_. State is
 * derived from these fields rather than stored. An asset ID means complete, then an error, then a
 * done context means canceled, else pending. RequestAsset creates the folder asset under
 * ParentAssetID, and once SetAssetID stores the returned ID the folder reports complete.
 */
#include "engine/upload/folder.h"

#include <chrono>

#include "common/without_cancel.h"
#include "engine/api/assets.h"

namespace tandrel::upload {



Folder::Folder(std::string id, std::string name, std::string path, std::string jobID)
    : id_(std::move(id)), jobID_(std::move(jobID)), name_(std::move(name)), path_(std::move(path)) {}

std::shared_ptr<Folder> NewFolder(std::string name, std::string path, std::string jobID) {
  return std::make_shared<Folder>(NewItemID(), std::move(name), std::move(path), std::move(jobID));
}

std::string Folder::AssetID() const {
  MutexLock lock(mutex_);
  return assetID_;
}

void Folder::SetAssetID(std::string id) {
  MutexLock lock(mutex_);
  assetID_ = std::move(id);
}

std::string Folder::ParentID() const {
  MutexLock lock(mutex_);
  return parentID_;
}

void Folder::SetParentID(std::string id) {
  MutexLock lock(mutex_);
  parentID_ = std::move(id);
}

std::string Folder::ParentAssetID() const {
  MutexLock lock(mutex_);
  return parentAssetID_;
}

void Folder::SetParentAssetID(std::string id) {
  MutexLock lock(mutex_);
  parentAssetID_ = std::move(id);
}

ContextPtr Folder::Ctx() const {
  MutexLock lock(mutex_);
  return ctx_;
}

void Folder::SetContext(const ContextPtr& ctx, const transfer::TimingPtr&) {
  // The child context is derived before the lock is taken; cancel_ later ends only this child, not
  // the context passed in.
  auto [child, cancel] = tandrel::Context::WithCancel(ctx);
  MutexLock lock(mutex_);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
}

void Folder::Cancel() {
  CancelFunc cancel;
  {
    MutexLock lock(mutex_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Folder::SetFailed(Error err) {
  // Cancel takes mutex_ itself, so it runs before this lock.
  Cancel();
  MutexLock lock(mutex_);
  err_ = std::move(err);
}

bool Folder::IsCanceled() const {
  MutexLock lock(mutex_);
  return ctx_ && ctx_->Done();
}

transfer::State Folder::State() const {
  MutexLock lock(mutex_);
  // An asset ID outranks everything: a folder already created and later failed or canceled still
  // reports Complete.
  if (!assetID_.empty()) return transfer::State::Complete;
  if (err_) return transfer::State::Error;
  if (ctx_ && ctx_->Done()) return transfer::State::Canceled;
  return transfer::State::Pending;
}

transfer::FileProgress Folder::Progress() const {
  transfer::FileProgress p;
  p.ID = id_;
  p.JobID = jobID_;
  // State takes mutex_ itself, so the state and the error are read under two separate locks.
  p.State = State();
  MutexLock lock(mutex_);
  p.Error = err_;
  return p;
}

transfer::ItemProgress Folder::GetItemProgress() {
  transfer::ItemProgress p;
  p.JobID = jobID_;
  p.AssetID = AssetID();
  p.Timestamp = std::chrono::system_clock::now();
  p.TransferType = transfer::TransferType::Upload;
  p.IsFolder = true;
  p.Path = path_;
  p.State = State();
  return p;
}

Result<api::Asset> Folder::RequestAsset(const client::ClientPtr& c) {
  api::Asset record;
  record.Name = name_;
  record.Type = api::kAssetTypeFolder;
  // Without a context (SetContext not yet called) the request runs under the background context.
  ContextPtr ctx = Ctx();
  // As a file's: once sent, the request runs to its answer.
  return api::CreateAsset(
      ctx ? WithoutCancel(ctx) : tandrel::Context::Background(), record,
      ParentAssetID(), CreateRequestClient(c));
}

}  // namespace tandrel::upload
