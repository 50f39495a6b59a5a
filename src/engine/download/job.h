// The download direction of the engine: its Driver, and what the planner does to a download job
// (add a file with its parts, record the assets it refuses).
//
// A download job is the engine's Job (transfer/job.h) driven by a download Driver. The driver
// records part reports on the download File (HandleProgress: the size learnt from the storage's
// answer, a watermarked file that grows with its bytes), verifies a file whose last part is in by
// size and xxHash (on the job's verification task, so that hashing never holds up the manager's
// progress loop), removes the local file before a whole-file retry, and renews a part's expired
// URL through the service client bound into it (on the job's preparation task, never on a
// scheduling pass). Downloads take no realtime messages.
//
// A verified file takes its final name (File::finish) before the job hears of it; when that
// fails the file fails at once, since downloading it again would end the same way.
//
// With a record (mhl::Recorder), a file whose bytes verified is recorded before it takes its final
// name (a hash that contradicts the tree's earlier record fails it), and the records are written
// once the job's items have all ended, before its final progress.
//
// With a journal (resume.h), the driver records each part whose bytes are written, each file
// finished at its final path and each whole-file retry, and removes the journal once the job
// ends (complete, canceled or aborted); a helper that stops otherwise leaves it, and the
// partial files, for the next run of the same request.
//
// The driver also holds the job's planning state: the local names the job has chosen
// (LocalNames) and the assets it has taken up (ClaimAsset), so that every asset gets a path of
// its own and an asset met twice (an ID given twice, a folder and a file inside it) is recorded
// as a failed item the second time.
//
// Concurrency: any task may call any operation; the download File guards its own URL (lock order:
// job, then the file's renewal lock, then the engine File's lock). plannedMu_ is a leaf lock
// guarding planned_, duplicates_ and resume_; TakenNames has its own.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/client/tandrel_client.h"
#include "engine/download/file.h"
#include "engine/download/local_path.h"
#include "engine/download/mhl_recorder.h"
#include "engine/download/resume.h"
#include "engine/httputils/http_client.h"
#include "engine/logger/file_logger.h"
#include "engine/transfer/driver.h"
#include "engine/transfer/job.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/timing.h"

namespace tandrel::download {

// Download jobs are the engine's jobs; the name keeps the planner's code short.
using Job = transfer::Job;

// An asset that the planner will not download, as the job records it: the item's ID (the asset's
// ID), its name (also its path in the record) and its announced size.
struct SkippedAsset {
  std::string ID;
  std::string Name;
  int64_t Filesize = 0;
};

class Driver final : public transfer::Driver {
 public:
  // `client` renews expired URLs; it may be null when no renewal can happen (tests). `storage`
  // asks the storage for the size of files whose size the service did not give (null: none).
  // `record` keeps the job's ASC MHL records (null: none).
  explicit Driver(client::ClientPtr client, httputils::HTTPClientPtr storage = nullptr,
                  std::shared_ptr<mhl::Recorder> record = nullptr)
      : client_(std::move(client)), storage_(std::move(storage)), record_(std::move(record)) {}

  bool HandlePartReport(transfer::Job& job, transfer::File& file,
                        const transfer::PartProgress& report) override;
  // Compares size and xxHash, then hands the outcome to the job's OnFileVerification, with the
  // file's InitParts for another attempt.
  void VerifyFile(transfer::Job& job, const std::shared_ptr<transfer::File>& file) override;
  // Nothing to do for a file written to a temporary file (its parts start it afresh; the journal
  // hears that its written ranges are gone); otherwise removes the local file (a failure to
  // remove is ignored).
  void PrepareRetry(transfer::Job& job, transfer::File& file) override;
  // Gives the part the file's current URL, renewed first when the part's URL expired.
  Result<void> PreparePart(transfer::Job& job, transfer::FilePart& part) override;
  void OnRealtimeMessage(transfer::Job&, const transfer::RealtimeMessage&) override {}
  // Writes the job's records, if it keeps any, unless the job was canceled; removes its journal.
  void FinishJob(transfer::Job& job) override;

  TakenNames& LocalNames() { return localNames_; }
  // True the first time an asset ID is taken up by this job's planning; false ever after.
  bool ClaimAsset(const std::string& assetID);
  // The number of the next duplicate recorded (1, 2, ...).
  int64_t NextDuplicate();
  const httputils::HTTPClientPtr& Storage() const { return storage_; }
  mhl::Recorder* Record() const { return record_.get(); }
  // The job's journal (null: the job does not resume), set once by its planner.
  void SetResume(std::shared_ptr<Resume> resume);
  std::shared_ptr<Resume> GetResume();

 private:
  const client::ClientPtr client_;
  const httputils::HTTPClientPtr storage_;
  const std::shared_ptr<mhl::Recorder> record_;
  TakenNames localNames_;
  Mutex plannedMu_;  // a leaf lock
  std::unordered_set<std::string> planned_ GUARDED_BY(plannedMu_);
  int64_t duplicates_ GUARDED_BY(plannedMu_) = 0;
  std::shared_ptr<Resume> resume_ GUARDED_BY(plannedMu_);
};

// The planning state of a download job (its driver's).
TakenNames& LocalNames(Job& job);
bool ClaimAsset(Job& job, const std::string& assetID);
// The HTTP client of the job's size probes (null: none).
const httputils::HTTPClientPtr& StorageClient(Job& job);
// The job's ASC MHL records (null: none are kept).
mhl::Recorder* MhlRecord(Job& job);
// The job's journal (null: it does not resume); SetResume gives the job its journal.
std::shared_ptr<Resume> ResumeOf(Job& job);
void SetResume(Job& job, std::shared_ptr<Resume> resume);
// Records `asset` as a failed item although an item of its ID exists: "Skipping download because
// the <type> is already part of this download: <name>".
void AddDuplicateAsset(Job& job, const SkippedAsset& asset, const std::string& assetType);

// Adds the file (it joins the job's context), queues its parts and dispatches the job's progress;
// its temporary file is removed when the file ends without reaching its final name. A file whose
// parts an earlier run all wrote (ReuseParts) is verified at once; any other file is verified
// once, when its last part's report comes (which may be before AddFile returns). False when the
// job no longer takes items (destroyed) or already has an item of that ID.
bool AddFile(Job& job, const std::shared_ptr<File>& file);
// Adds a file that an earlier run finished at its path: it succeeds at once, verified when it has
// a hash, with no transfer (its bytes count as reused). `checksum` is the file's xxHash64 or empty.
bool AddFinishedFile(Job& job, const std::shared_ptr<File>& file);
// Each asset becomes an item of the job that fails at once with `err` ("❌ Failed" in the log,
// the item reported to the host); the job's progress is dispatched once at the end.
void AddSkippedAssets(Job& job, const std::vector<SkippedAsset>& assets, const Error& err);
void AddSkippedAsset(Job& job, const SkippedAsset& asset, const Error& err);

// A download job: the engine's job with a download Driver bound to `client`, writing to `log`
// (the job log its planner opened, or null for the log registered under `id`), probing sizes
// through `storage`, keeping its ASC MHL records in `record` (null: none).
std::shared_ptr<Job> NewJob(const ContextPtr& ctx, const std::string& id, client::ClientPtr client,
                            std::shared_ptr<logger::FileLogger> log = nullptr,
                            transfer::TimingPtr timing = transfer::DefaultTiming(),
                            httputils::HTTPClientPtr storage = nullptr,
                            std::shared_ptr<mhl::Recorder> record = nullptr);

// NewJob as the manager's JobConstructor.
transfer::JobConstructor JobMaker(client::ClientPtr client,
                                  std::shared_ptr<logger::FileLogger> log = nullptr,
                                  transfer::TimingPtr timing = transfer::DefaultTiming(),
                                  httputils::HTTPClientPtr storage = nullptr,
                                  std::shared_ptr<mhl::Recorder> record = nullptr);

}  // namespace tandrel::download
