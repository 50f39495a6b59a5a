// Job: a download job, the engine's Job with the download side of part progress.
//
// The planner adds download Files (addFile queues their parts at once) and records the assets it
// refuses as failed items (AddSkippedAssets), so that the host and the job's statistics count
// them. The manager hands every part report of the job to UpdateProgress (error reports go to the
// engine's SetFailedFilePart); UpdateProgress moves the file's state, reports the item to the host,
// corrects the job's total when a file's real size shows up, and once a file's last part is in
// starts its verification on a task of its own, so that hashing never holds up the manager's
// progress loop. The engine then completes the file, downloads it again (up to its retry limit)
// or fails it. Downloads take no realtime messages.
//
// Planning state: the local names the job has chosen (LocalNames) and the assets it has taken up
// (claimAsset), so that every asset gets a path of its own and an asset met twice (an ID given
// twice, a folder and a file inside it) is recorded as a skipped item the second time.
//
// Concurrency: any task may call any operation; the engine Job's lock guards its state (lock
// order: job, then file); plannedMu_ is a leaf lock guarding planned_, and LocalNames has its own.
// UpdateProgress is called by one manager's progress loop at a time.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/download/file.h"
#include "engine/download/local_path.h"
#include "engine/transfer/job.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/timing.h"

namespace tandrel::download {

// An asset that the planner will not download, as the job records it: the item's ID (the asset's
// ID), its name (also its path in the record) and its announced size.
struct SkippedAsset {
  std::string ID;
  std::string Name;
  int64_t Filesize = 0;
};

class Job : public transfer::Job {
 public:
  using transfer::Job::Job;

  // Adds the file (it joins the job's context), queues its parts and dispatches the job's progress.
  // False when the job no longer takes items (destroyed) or already has an item of that ID.
  bool addFile(const std::shared_ptr<File>& file);
  // Each asset becomes an item of the job that fails at once with `err` ("❌ Failed" in the log,
  // the item reported to the host); the job's progress is dispatched once at the end.
  void AddSkippedAssets(const std::vector<SkippedAsset>& assets, const Error& err);
  void AddSkippedAsset(const SkippedAsset& asset, const Error& err);

  void UpdateProgress(const transfer::PartProgress& progress) override;
  void OnSocketMessage(const socket::Message&) override {}

  // Verifies `file` on this task and hands the outcome to OnFileVerification; verified bytes
  // that cannot take their final name fail the file at once.
  void verify(const std::shared_ptr<File>& file);

  TakenNames& LocalNames() { return localNames_; }
  // True the first time an asset ID is taken up by this job's planning; false ever after.
  bool claimAsset(const std::string& assetID);
  // Records `asset` as a skipped item although an item of its ID exists: "Skipping download
  // because the <type> is already part of this download: <name>".
  void AddDuplicateAsset(const SkippedAsset& asset, const std::string& assetType);

 private:
  TakenNames localNames_;
  std::mutex plannedMu_;
  std::unordered_set<std::string> planned_;  // guarded by plannedMu_
  int64_t duplicates_ = 0;                   // guarded by plannedMu_
};

// The manager's maker of download jobs. `timing` shortens the job's waits in tests.
std::shared_ptr<transfer::ManagedJob> NewJob(
    const ContextPtr& ctx, const std::string& id,
    const std::shared_ptr<client::TandrelClient>& client,
    transfer::TimingPtr timing = transfer::DefaultTiming());

// NewJob as the manager's JobConstructor, with `timing`.
transfer::JobConstructor JobMaker(transfer::TimingPtr timing = transfer::DefaultTiming());

}  // namespace tandrel::download
