// Driver: the upload direction of the engine's job. An upload job is the engine's Job with this
// driver: service records created in tree order as their turn comes, local checksums,
// verification against the service's view, re-creation of failed uploads and clean-up on cancel.
//
// Items come once, in tree order (AddItems). A folder's asset is created on a task of the driver
// (several folders at once, UploadTiming::maxCreations); only then are its children released,
// each naming the folder's asset. A released file joins the part queue with one part that has no
// URL yet; when the scheduler reaches it, the job hands it to its preparation tasks, never to a
// scheduling pass, and PreparePart creates the file's asset, cuts the file into the parts that
// the service's upload URLs ask for (this one becomes the first) and queues the others. So a slow
// or failing create request holds neither the pass nor another job, several creations run at
// once, and a tree of small files is not bound by one request at a time. A create request the
// service refuses for good (a 4xx other than 408 and 429) fails its item with the service's
// reason; any other failure is tried again after 2 seconds, doubling up to a minute, and fails
// the item after UploadTiming::createAttempts requests. Before a request goes again after an
// answer that named no record although the service may have made one (unreadable, a 5xx, none),
// the record is looked for (FindLostCreation): an item never leaves two assets. A folder that
// fails fails everything in it.
//
// Verification: a checksum task per file computes the local xxHash64 alongside the upload. When a
// file's last part is up a first verification runs; a status check every 10 seconds asks the
// service about files whose parts completed more than 10 seconds ago and verifies them by hash,
// or by size once the service confirmed the upload and no hash came within the checksum time-out.
// An upload the service reports failed, or not completed 400 seconds after its parts, and a file
// whose verification failed, get a new asset (the old one is deleted: an assembled upload takes
// no more parts) and are sent again, up to the file's retry limit. A file that changed on disk
// while it was sent fails with the reason.
//
// Realtime link: before its items are added the job subscribes, on the upload manager's realtime
// link, to the channel of the project that receives the upload. Each file publishes its progress
// there ("UploadProgressClient") at most once per UploadTiming::progressInterval while its parts
// go up, and once more when all of them are up; an asset record carrying the service's xxHash that
// comes over the channel verifies its file at once, instead of at the next status check. Without
// the link (the project cannot be read) the status check alone verifies. The job leaves its
// channel however it ends.
//
// Clean-up: however the job ends, before its final progress (FinishJob) the driver deletes the
// assets of its files that failed (for whatever reason: a change on disk, the last hash mismatch,
// a part) and of its canceled files whose bytes were not all up, retrying what may pass later
// (the API client's back-off) until UploadTiming::cleanupDeadline; an asset the service does not
// delete is named in the job log. Folders, and canceled files whose bytes are all up, stay. A
// create request once sent runs to its answer (bounded by the API client's timeouts), also when
// its file or the job is canceled meanwhile, since the service may have made the record: the
// clean-up waits for those answers and deletes the file assets they name with the others, and
// no create request goes out after it. An asset replaced by a retry, or reused from an earlier
// run once the clean-up ran, is deleted on a task of its own; Env::cleanups counts those tasks,
// so a helper whose input ends can wait for them.
//
// Resuming: with a journal (SetJournal) the driver records, as the job goes, each create request
// before it goes out, each folder and file asset it creates (a file's with its part URLs), each
// part the store accepted and each file verified (resume.h), with no fsync. The planner hands it,
// before AddItems, what of an earlier run of the same upload it reuses: folders come with their
// asset and are not created again; a file verified earlier (ResumeFile, Verified) is reported
// verified when its turn comes, with no transfer; a file with parts at the store (Parts) keeps its
// asset and sends only the others, and one whose every part is in is verified at once. Assets of
// the earlier run that are not reused are deleted with the journal naming them until the service
// confirms (DeleteAssetsAsync, recorded). The journal is removed when the job ends (FinishJob:
// complete, canceled or aborted), once those deletes ended too; a helper that stops without
// ending its jobs keeps it, and with it what the next run needs.
//
// Concurrency: any task may call any operation. The job never calls the driver under its lock;
// the driver calls the job's public operations freely. mutex_ guards the tree, the folder queue's
// counters and the sets below; assetMu_ guards the map from asset ID to file ID. Both are leaf
// locks towards the job: no job operation is called while either is held, except the job's item
// lookups under mutex_ (lock order: driver, job, upload File, engine File). No service call is
// made under any lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/task.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"
#include "engine/data/queue.h"
#include "engine/env/env.h"
#include "engine/logger/file_logger.h"
#include "engine/resume/journal.h"
#include "engine/transfer/driver.h"
#include "engine/transfer/job.h"
#include "engine/transfer/realtime_link.h"
#include "engine/transfer/timing.h"
#include "engine/upload/file.h"
#include "engine/upload/folder.h"
#include "engine/upload/resume.h"
#include "engine/upload/timing.h"
#include "engine/upload/walk.h"

namespace tandrel::upload {

using Job = transfer::Job;

class Driver final : public transfer::Driver, public std::enable_shared_from_this<Driver> {
 public:
  // `env` gives the service's base URL (player links of unverified uploads), the credential
  // store (whether the realtime link's token is due for renewal) and the clock of the waits
  // (between create-asset attempts, between status checks).
  Driver(client::ClientPtr client, UploadTimingPtr timing, EnvPtr env);

  // transfer::Driver.
  bool HandlePartReport(Job& job, transfer::File& file,
                        const transfer::PartProgress& report) override;
  // Logs the assembly, then verifies at once when both hashes are known; otherwise the status
  // check or a realtime record verifies later.
  void VerifyFile(Job& job, const std::shared_ptr<transfer::File>& file) override;
  // Drops the file's record and deletes its old asset: the next attempt gets a new one.
  void PrepareRetry(Job& job, transfer::File& file) override;
  // Sniffs the content type of the part's file (failing the file when its path no longer names
  // the file the walk listed), creates its asset and queues its other parts; an expired upload
  // URL is not renewed ("The signed upload URL expired").
  Result<void> PreparePart(Job& job, transfer::FilePart& part) override;
  // An asset record carrying the service's xxHash verifies its file.
  void OnRealtimeMessage(Job& job, const transfer::RealtimeMessage& message) override;
  // Deletes the assets of failed files and of canceled files whose bytes were not all up.
  void FinishJob(Job& job) override;
  // The player link of the asset: "<API URL>/player/<asset ID>".
  std::string UnverifiedItemName(const std::string& assetID) const override;

  // Adds upload Files and Folders in tree order, releases the top-level ones, starts the status
  // check. Called once per job.
  void AddItems(Job& job, const std::vector<std::shared_ptr<transfer::JobItem>>& items);
  // Records a path that cannot be uploaded as a failed item ("failed-<UUID>").
  void AddSkippedItem(Job& job, const std::string& path, const std::optional<EntryInfo>& info,
                      const Error& err);
  // Subscribes the job to the realtime channel of the project that holds `folderAssetID`. When
  // the project cannot be read the job log says so and the job goes on without the link. Called
  // once per job, before AddItems.
  void ConnectToSocketChannels(Job& job, const std::string& folderAssetID,
                               const std::shared_ptr<transfer::RealtimeLink>& link);
  // The realtime topic of a project.
  static std::string ProjectChannel(const std::string& projectID, bool isPrivate);

  // Resuming; both before AddItems. The journal of this job (null: none is written).
  void SetJournal(std::shared_ptr<resume::Journal> journal);
  // How a file reuses its earlier upload: verified (with the hash it was verified by, or "" when
  // by size), or its asset (already set on the file) with the parts `accepted` (allIn: all).
  struct ResumedFile {
    FileDecision::Kind reuse = FileDecision::Afresh;
    std::string xxHash;
    std::set<int64_t> accepted;
    bool allIn = false;
  };
  void ResumeFile(const std::string& fileID, ResumedFile resumed);
  // Deletes the assets on a task of its own, counted in Env::cleanups: replaced ones, those
  // created after the job's clean-up, and those an earlier run left that this one does not reuse.
  // `recorded`: the journal names them ("delete"); it gets "deleted" once the service deleted them.
  void DeleteAssetsAsync(std::vector<std::string> ids, bool recorded = false);

  // Verification.
  void verify(Job& job, const std::shared_ptr<File>& file, bool force);
  void SetXXHashFromAsset(Job& job, const api::Asset& asset);
  void HandleUnverifiedFilesAfterTime(Job& job);
  // Counts a failure and sends the file again to a new asset, or fails it at its retry limit.
  void RetryAssetUpload(Job& job, const std::shared_ptr<File>& file, const std::string& assetID);

  // The file ID of an asset, or "".
  std::string FileIDOfAsset(const std::string& assetID) const;

 private:
  struct TreeItem {
    std::string id;
    bool isFolder = false;
  };

  // Queues the file's part without a URL: its asset is created when the part's turn comes. A
  // resumed file is reported verified, or queues the parts the store does not have.
  void ReleaseFile(Job& job, const std::shared_ptr<File>& file);
  void ReleaseResumedFile(Job& job, const std::shared_ptr<File>& file, const ResumedFile& resumed);
  // The file's turn: its content type, its checksum task, its asset.
  Result<void> StartFile(Job& job, const std::shared_ptr<File>& file);
  // The whole file counts as at the store (reused, not sent in this run): true when that made
  // its parts complete.
  bool CountAsUp(Job& job, const std::shared_ptr<File>& file);
  // FinishJob's clean-up: the assets of failed files and of canceled files not all up.
  void DeleteFailedAssets(Job& job);
  // Appends the record to the journal, when there is one.
  void Record(const std::string& record);
  // Creates the asset of `item` (at `path`, of `size`, in `parentAssetID`), trying again as the
  // timing says; journals the request first, so that a later run can find the asset when the
  // helper dies before the answer is recorded.
  Result<api::Asset> CreateAsset(Job& job, UploadItem& item, const std::string& path, int64_t size,
                                 const std::string& parentAssetID);
  void StartFolderCreations(Job& job);
  void CreateFolder(Job& job, const std::shared_ptr<Folder>& folder);
  // The file's asset, created when it has none yet; the reason when it has none in the end.
  Result<void> CreateFileAsset(Job& job, const std::shared_ptr<File>& file);
  // Creates the item's asset (the request `creating`), trying again while a later attempt may
  // pass; the reason it has none (refused, attempts used up, the item or job ended).
  Result<api::Asset> RequestAsset(Job& job, UploadItem& item, const JournalRecord& creating);
  // After an answer that names no record although the service may have made one (unreadable,
  // a server error, none at all): the asset the request made, looked for in its parent folder
  // among assets this job does not know (FindCreated). A folder's is returned, to be used; a
  // file's, whose upload URLs were in the lost answer, is deleted (nullopt). Fails when the
  // folder cannot be listed.
  Result<std::optional<api::Asset>> FindLostCreation(Job& job, const JournalRecord& creating);
  // Fails the items waiting for the folder `folderID`, and theirs, with `err`.
  void FailContents(Job& job, const std::string& folderID, const Error& err);
  void PeriodicallyCheckUnverifiedFiles(const std::shared_ptr<Job>& job);
  void CalculateChecksum(Job& job, const std::shared_ptr<File>& file);
  // Publishes the file's progress when its interval has passed, or when `force`d.
  void PushSocketProgressUpdateEvent(File& file, bool force);
  // The job's context has ended: the realtime channel is left.
  void OnJobEnded();
  // Unsubscribes the job from its channel, once; nothing more is published.
  void LeaveSocketChannel();

  const client::ClientPtr client_;
  const UploadTimingPtr timing_;
  const EnvPtr env_;
  data::Queue<std::string> folderIDs_;  // folders whose asset is to be created; own lock

  // Lock order: mutex_, then assetMu_; both come before the job's and the items' locks.
  mutable Mutex mutex_;
  std::unordered_map<std::string, std::vector<TreeItem>> folderTree_ GUARDED_BY(mutex_);
  int64_t creationsInFlight_ GUARDED_BY(mutex_) = 0;
  bool ended_ GUARDED_BY(mutex_) = false;  // the clean-up collected the assets to delete
  int64_t fileCreations_ GUARDED_BY(mutex_) = 0;  // file create requests not yet answered
  CondVar creationsAnswered_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::unordered_set<std::string> checksumStarted_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> partsArrived_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> retrying_ GUARDED_BY(mutex_);
  // The realtime link, bound weakly: the upload manager owns it, and the job.
  using LeaveFunc = std::function<void(const std::string& jobID, const std::string& topic)>;
  using PushFunc = std::function<void(const std::string& topic, const std::string& event,
                                      json::Encodable payload)>;
  std::string jobID_ GUARDED_BY(mutex_);
  std::string projectChannel_ GUARDED_BY(mutex_);
  LeaveFunc leaveChannelFunc_ GUARDED_BY(mutex_);
  PushFunc pushToChannelFunc_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> ignoredEvents_ GUARDED_BY(mutex_);  // logged once each
  std::shared_ptr<resume::Journal> journal_ GUARDED_BY(mutex_);
  // Recorded deletes under way (DeleteAssetsAsync): the journal is removed only after them.
  const std::shared_ptr<WaitGroup> recordedDeletes_ = std::make_shared<WaitGroup>();
  std::unordered_map<std::string, ResumedFile> resumed_ GUARDED_BY(mutex_);  // by file ID

  mutable Mutex assetMu_ ACQUIRED_AFTER(mutex_);
  std::unordered_map<std::string, std::string> assetIDToFileID_ GUARDED_BY(assetMu_);
  // Every asset this job made or reuses, folders included: never taken for a lost creation.
  std::unordered_set<std::string> knownAssets_ GUARDED_BY(assetMu_);
};

// The upload File of the job with item ID `id`, or nullptr.
std::shared_ptr<File> FileByID(const Job& job, const std::string& id);
// The file's first part without a URL: the driver's PreparePart creates the asset and the file's
// other parts when the part's turn comes.
std::vector<std::shared_ptr<transfer::FilePart>> UnpreparedPart(const File& file);

// An upload job with its driver; `log` is the job log its planner opened.
std::shared_ptr<Job> NewJob(const ContextPtr& ctx, const std::string& id,
                            std::shared_ptr<Driver> driver,
                            std::shared_ptr<logger::FileLogger> log = nullptr,
                            transfer::TimingPtr timing = transfer::DefaultTiming());

}  // namespace tandrel::upload
