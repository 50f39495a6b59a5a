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
// Concurrency: any task may call any operation; the Job has no lock of its own beyond the engine
// Job's (lock order: job, then file). UpdateProgress is called by one manager's progress loop at
// a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/download/file.h"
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

  // Verifies `file` on this task and hands the outcome to OnFileVerification.
  void verify(const std::shared_ptr<File>& file);
};

// The manager's maker of download jobs. `timing` shortens the job's waits in tests.
std::shared_ptr<transfer::ManagedJob> NewJob(
    const ContextPtr& ctx, const std::string& id,
    const std::shared_ptr<client::TandrelClient>& client,
    transfer::TimingPtr timing = transfer::DefaultTiming());

// NewJob as the manager's JobConstructor, with `timing`.
transfer::JobConstructor JobMaker(transfer::TimingPtr timing = transfer::DefaultTiming());

}  // namespace tandrel::download
