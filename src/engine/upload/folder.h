// Folder: a local folder of an upload job. It becomes a folder asset of the service and has no
// parts; it is done as soon as its asset exists. Its state is derived on every call: "complete"
// with an asset ID, else "error" after SetFailed, else "canceled" once its context has ended,
// else "pending".
//
// Concurrency: any task may call any operation; mutex_ guards the fields marked with it (a leaf
// lock). The job creates the asset on a task of its own and then sets the asset ID.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/transfer/job_item.h"
#include "engine/upload/upload_item.h"

namespace tandrel::upload {

class Folder : public transfer::JobItem, public UploadItem {
 public:
  Folder(std::string id, std::string name, std::string path, std::string jobID);

  // JobItem.
  std::string AssetID() const override;
  void Cancel() override;
  void Destroy() override { Cancel(); }
  transfer::ItemProgress GetItemProgress() override;
  std::string ID() const override { return id_; }
  bool IsFolder() const override { return true; }
  std::string Path() const override { return path_; }
  transfer::FileProgress Progress() const override;
  void SetContext(const ContextPtr& ctx, const transfer::TimingPtr& timing) override;
  void SetFailed(Error err) override;
  int64_t Size() const override { return 0; }

  // UploadItem.
  bool IsCanceled() const override;
  std::string Name() const override { return name_; }
  Result<api::Asset> RequestAsset(const client::ClientPtr& c) override;

  transfer::State State() const;
  void SetAssetID(std::string id);
  std::string ParentID() const;
  void SetParentID(std::string id);
  std::string ParentAssetID() const;
  void SetParentAssetID(std::string id);
  ContextPtr Ctx() const;

 private:
  const std::string id_;
  const std::string jobID_;
  const std::string name_;
  const std::string path_;

  mutable Mutex mutex_;  // only a context's lock comes after it
  std::string assetID_ GUARDED_BY(mutex_);
  std::string parentAssetID_ GUARDED_BY(mutex_);
  std::string parentID_ GUARDED_BY(mutex_);
  std::optional<Error> err_ GUARDED_BY(mutex_);
  ContextPtr ctx_ GUARDED_BY(mutex_);
  CancelFunc cancel_ GUARDED_BY(mutex_);
};

std::shared_ptr<Folder> NewFolder(std::string name, std::string path, std::string jobID);

}  // namespace tandrel::upload
