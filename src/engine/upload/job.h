// Job: an upload job, the engine's Job with the upload side: service records created just in
// time and in tree order, local checksums, verification against the service's view, re-creation
// of failed uploads and clean-up on cancel.
//
// Items come once, in tree order (AddItems): top-level items queue for asset creation at once, a
// folder's children only once the folder's asset exists (each child then names its parent
// asset). Creation is lazy and runs off the manager's scheduling pass: when the job has no part
// ready, NextFilePart returns none and starts the next creations on tasks of their own, several
// at a time (UploadTiming::maxCreations); each created file queues its parts, which asks the
// manager for a pass. So a slow or failing create request never holds the pass or another job,
// and a tree of small files is not bound by one request at a time. A failed create request is
// tried again every 2 seconds until it succeeds or the item is canceled.
//
// Verification: a checksum task per file computes the local xxHash64 alongside the upload. When a
// file's last part is up, a first verification runs; a status check every 10 seconds asks the
// service about files whose parts completed more than 10 seconds ago and verifies them by hash,
// or by size once the service confirmed the upload and no hash came within the checksum time-out.
// Uploads the service reports failed, or not completed 400 seconds after the parts, get a new
// asset and are sent again (up to the file's retry limit); so does a file whose verification
// failed, since the old upload is already assembled and takes no more parts. A file that changed
// on disk while it was sent fails with the reason.
//
// Cancel deletes, on a task of its own with a context of its own, the assets of files whose parts
// had not all arrived; folders and finished files stay.
//
// Concurrency: any task may call any operation. mutex_ is the upload job's own lock, taken before
// the engine job's lock and any item's (lock order: manager, upload job, engine job, upload
// File, engine File); it guards the creation queue's tree and counters. assetMu_ guards the map
// from asset ID to file ID (a leaf lock). No service call is made under either lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/data/queue.h"
#include "engine/transfer/job.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/timing.h"
#include "engine/upload/file.h"
#include "engine/upload/folder.h"
#include "engine/upload/timing.h"
#include "engine/upload/walk.h"

namespace tandrel::upload {

class Job : public transfer::Job {
 public:
  Job(const ContextPtr& ctx, std::string id, std::shared_ptr<client::TandrelClient> client,
      transfer::TimingPtr timing, UploadTimingPtr uploadTiming);

  // Adds upload Files and Folders in tree order, queues the top-level ones for creation, starts
  // the status check and the first creations. Other items are ignored.
  void AddItems(const std::vector<std::shared_ptr<transfer::JobItem>>& items);
  // Records a path that cannot be uploaded as a failed item ("failed-<UUID>").
  void AddSkippedItem(const std::string& path, const std::optional<EntryInfo>& info,
                      const Error& err);
  // The realtime link of the destination's project; not connected yet: the status check alone
  // verifies.
  void ConnectToSocketChannels(const std::string& folderAssetID,
                               const std::shared_ptr<transfer::Manager>& manager);

  // ManagedJob.
  std::shared_ptr<transfer::FilePart> NextFilePart() override;
  void UpdateProgress(const transfer::PartProgress& progress) override;
  void OnSocketMessage(const socket::Message&) override {}
  void Cancel() override;

  // Verification.
  // Verifies `file` once (see File::tryVerify) and hands the outcome to the engine job.
  void verify(const std::shared_ptr<File>& file, bool force);
  // A record from the realtime link: replaces the file's record and starts a verification.
  void setXXHashFromAsset(const api::Asset& asset);
  // One status check.
  void handleUnverifiedFilesAfterTime();
  // Gives the file a new asset in place of `assetID` and sends it again, or fails it at its
  // retry limit.
  void retryAssetUpload(const std::shared_ptr<File>& file, const std::string& assetID);

  // The file ID of an asset, or "".
  std::string FileIDOfAsset(const std::string& assetID) const;

 private:
  struct treeItem {
    std::string id;
    bool isFolder = false;
  };

  std::shared_ptr<Job> self();
  // Starts creations while fewer than maxCreations run and IDs wait.
  void startCreations();
  void createNext(const std::string& id);
  void createFolder(const std::shared_ptr<Folder>& folder);
  // The file's asset (created when it has none yet); false when it has none in the end.
  bool createAsset(const std::shared_ptr<File>& file);
  void enqueueFileParts(const std::shared_ptr<File>& file);
  // The file's parts for its record; a record that cannot give parts fails the file (none).
  std::vector<std::shared_ptr<transfer::FilePart>> partsOrFail(const std::shared_ptr<File>& file);
  // Drops the file's record and old asset (deleted on a task) and creates a new one.
  bool renewAsset(const std::shared_ptr<File>& file, const std::string& oldAssetID);
  std::optional<api::Asset> requestAssetUntilSucceeded(UploadItem& item);
  void periodicallyCheckUnverifiedFiles();
  void calculateChecksum(const std::shared_ptr<File>& file);
  std::shared_ptr<File> fileByID(const std::string& id) const;

  const UploadTimingPtr uploadTiming_;
  data::Queue<std::string> itemIDs_;  // has its own lock

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<treeItem>> folderTree_;  // guarded by mutex_
  int64_t creationsInFlight_ = 0;                                      // guarded by mutex_
  bool canceling_ = false;                                             // guarded by mutex_
  bool statusCheckStarted_ = false;                                    // guarded by mutex_
  std::unordered_set<std::string> retrying_;  // files getting a new asset; guarded by mutex_

  mutable std::mutex assetMu_;
  std::unordered_map<std::string, std::string> assetIDToFileID_;  // guarded by assetMu_
};

// The manager's maker of upload jobs with the given waits.
transfer::JobConstructor JobMaker(transfer::TimingPtr timing = transfer::DefaultTiming(),
                                  UploadTimingPtr uploadTiming = DefaultUploadTiming());

}  // namespace tandrel::upload
