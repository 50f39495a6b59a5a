// Job: one upload or download that the host asked for, and ManagedJob, the interface through
// which the manager drives jobs.
//
// A job holds its items (files, and folders of uploads), the queue of their parts waiting to be
// transferred, the parts in transfer or being prepared, counters of finished items, a
// cancellation context from which every item and part context derives, the job log and the
// consumer of its progress. It picks the next part, puts failed parts back with a growing wait or
// fails their file, turns part reports into file state and host progress, verifies-or-retries
// files, notices when everything is finished (the driver's FinishJob, summary in the job log,
// final progress, context ended, log closed) and can be canceled or aborted, after which it is
// destroyed: no items, no parts, no log. However the job ends, its driver's FinishJob runs once
// before the final progress, so the host never sees a job end before its clean-up.
//
// Job is direction-neutral: it never asks which way the bytes go. What differs per direction is
// its Driver (driver.h), made by the direction's planner and owned by the job; the planner also
// hands it the job log it opened, which the job closes when it ends.
//
// Parts that need the service before they can go (no URL yet, or an expired one) are never
// prepared on the caller of NextFilePart: they leave the queue for the job's preparation tasks
// (at most kMaxPreparing at a time), which run the driver's PreparePart, put the part back at the
// front and ask the manager for a pass. A slow or failing service call holds up only that part.
//
// Concurrency: any task may call any operation. mutex_ guards every field of the job and every
// change of the part queue (the annotations below are checked by clang's -Wthread-safety). Lock
// order: manager, then job, then item, then leaf locks (queue, rates, log table, the progress
// dispatcher). The job calls item operations under its lock but
// never the driver, the consumer, its own outcome operations or a context's end. Progress reaches
// the consumer through the job's dispatcher (progress_dispatcher.h): one task at a time per job.
// Jobs are always owned by a shared_ptr: their tasks (verification, preparation) keep them alive.
//
// Errors: failures of items are values recorded on the items and in the log; no operation fails.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/data/queue.h"
#include "engine/logger/file_logger.h"
#include "engine/transfer/driver.h"
#include "engine/transfer/file.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/job_item.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/progress_consumer.h"
#include "engine/transfer/state.h"
#include "engine/transfer/timing.h"
#include "engine/transfer/transfer_rate.h"

namespace tandrel::transfer {

class ProgressDispatcher;

class ManagedJob {
 public:
  virtual ~ManagedJob() = default;
  virtual void Cancel() = 0;
  // True once the job has ended: finished, aborted or canceled.
  virtual bool IsCanceled() const = 0;
  virtual bool IsComplete() const = 0;
  virtual bool IsPaused() const = 0;
  // The next part to transfer, or nullptr.
  virtual std::shared_ptr<FilePart> NextFilePart() = 0;
  // A realtime message on a channel the job subscribed to.
  virtual void OnRealtimeMessage(const RealtimeMessage& message) = 0;
  virtual void Pause() = 0;
  // A part transfer failed with `err` (the cause of its error record); `fatal` fails its file.
  virtual void SetFailedFilePart(const std::string& partID, const Error& err, bool fatal) = 0;
  virtual void SetProgressConsumer(std::shared_ptr<ProgressConsumer> consumer) = 0;
  // `hook` runs (outside the job's lock) whenever parts join the queue, so the manager can start
  // them at once instead of on its next interval.
  virtual void SetOnPartsQueued(std::function<void()> hook) = 0;
  // A part report in state started, uploading, downloading, complete or canceled.
  virtual void UpdateProgress(const PartProgress& progress) = 0;
};

// Makes a file's parts afresh (and registers their pending reports) for another attempt.
using PartMaker = std::function<std::vector<std::shared_ptr<FilePart>>()>;

class Job : public ManagedJob, public std::enable_shared_from_this<Job> {
 public:
  // Parts prepared at once at most (PreparePart of the driver), each on a task of the job's own.
  static constexpr int kMaxPreparing = 4;

  // The job's context derives from `parent`, carrying the job ID under the log key and the
  // timing. `log` is the job log its planner opened (the job closes it when it ends); without
  // one the job writes to the log registered for `id`, or the default log.
  Job(const ContextPtr& parent, std::string id, TransferType transferType,
      std::shared_ptr<Driver> driver, std::shared_ptr<logger::FileLogger> log = nullptr,
      TimingPtr timing = DefaultTiming());
  ~Job() override;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string ID;
  const std::shared_ptr<logger::FileLogger> Log;
  const ContextPtr Ctx;

  TransferType GetTransferType() const { return transferType_; }
  // The job's driver, for the direction's planner to reach what it keeps per job.
  const std::shared_ptr<Driver>& GetDriver() const { return driver_; }
  std::string Name() const;
  void SetName(std::string name);
  int64_t TotalBytes() const;

  // Contents.
  void SetProgressConsumer(std::shared_ptr<ProgressConsumer> consumer) override;
  void SetOnPartsQueued(std::function<void()> hook) override;
  // Adds an item: it joins the job's context and its size counts into TotalBytes. False (nothing
  // changes) when the job was destroyed or already holds an item with that ID.
  bool AddItem(const std::shared_ptr<JobItem>& item);
  std::shared_ptr<JobItem> ItemByID(const std::string& id) const;
  // Every item, in the order added (none once destroyed).
  std::vector<std::shared_ptr<JobItem>> Items() const;
  // Appends parts, in order, to the part queue (nothing once destroyed).
  void AddFileParts(const std::vector<std::shared_ptr<FilePart>>& parts);
  // TotalBytes += newSize - oldSize, when a download learns a file's real size.
  void CorrectFileSize(int64_t oldSize, int64_t newSize);
  // Bytes that items took from an earlier run of the same request (a resumed download or upload): they
  // count in the job's bytes but not in its transfer rate. `delta` is negative when such bytes
  // are given up (a reused file transferred again).
  void AddReusedBytes(int64_t delta);
  // No more items will come; runs the completion check.
  void EndFileFetching();

  // Scheduling.
  std::shared_ptr<FilePart> NextFilePart() override;
  // Takes the part out of the parts in transfer; nullptr when it was not there.
  std::shared_ptr<FilePart> SetFilePartComplete(const std::string& partID);
  void SetFailedFilePart(const std::string& partID, const Error& err, bool fatal) override;
  // Part reports: the item's first start is logged and announced, the driver records the report,
  // the item's progress goes to the host, and a file whose last part is in is verified on a task
  // of its own (the driver's VerifyFile).
  void UpdateProgress(const PartProgress& progress) override;
  void OnRealtimeMessage(const RealtimeMessage& message) override;

  // Outcomes of items.
  void SetSucceededFile(const std::shared_ptr<JobItem>& item, const std::string& checksum);
  void SetSucceededFolder(const std::shared_ptr<JobItem>& folder);
  void SetFailedFile(const std::string& itemID, const Error& err);
  // The direction code's verification of `file` ended: success, another attempt (up to
  // File::kMaxFailures in all) or failure.
  void OnFileVerification(const std::shared_ptr<File>& file, const std::string& checksum,
                          const PartMaker& makeParts, const std::optional<Error>& err);
  // Transfers the whole file again: logs `err`, lets the driver prepare the file (a download
  // removes its local file), resets the file and queues fresh parts.
  void Retry(const std::shared_ptr<File>& file, const PartMaker& makeParts, const Error& err);

  // Control.
  void Pause() override;
  bool IsPaused() const override;
  bool IsCanceled() const override;
  bool IsComplete() const override;
  // Ends the job: logs, ends the context, waits for the items to report a finished state (polling,
  // bounded), hands out the canceled items, runs the driver's FinishJob, hands out the job's
  // progress, waits a moment and destroys the job. Blocks for up to about three seconds (Timing)
  // plus the driver's FinishJob.
  void Cancel() override;
  // Ends a job that cannot proceed: the driver's FinishJob, one final record (complete, stats
  // "error" and "total" only), context ended, job destroyed.
  void Abort();

  // Progress.
  void DispatchItemProgress(ItemProgress progress);
  void DispatchJobProgress();
  void DispatchJobProgressDebounced();
  // "<state padded to 24 code points>| ID: <asset ID> | <path>", with the error on a second line.
  void LogState(const std::string& stateText, const JobItem& item,
                const std::optional<Error>& err = std::nullopt);

 protected:
  // Counts the item as finished, logs `stateText`, hands out its progress, runs the completion
  // check and ends the item's context.
  void SetSucceededItem(const std::string& stateText, const std::shared_ptr<JobItem>& item);
  void ForceDispatchItemProgress(ItemProgress progress);

 private:
  Job(std::pair<ContextPtr, CancelFunc> ctx, std::string id, TransferType transferType,
      std::shared_ptr<Driver> driver, std::shared_ptr<logger::FileLogger> log, TimingPtr timing);

  struct ItemEntry {
    std::shared_ptr<JobItem> item;
    bool finished = false;  // counted in itemsCompleted_
  };
  struct BuiltProgress {
    JobProgress record;
    uint64_t seq;
  };

  // The job's record; with `requested` (a coalesced request) nothing once the job is complete.
  std::optional<BuiltProgress> progress(bool requested = false);
  void DispatchJobProgressWith(BuiltProgress built);
  void CheckIfJobIsComplete();
  // Runs the driver's FinishJob the first time; later callers (a job canceled as it completes)
  // wait until it has returned.
  void FinishDriver();
  bool IsCompleteLocked() const REQUIRES(mutex_);
  bool HasAllItemsComplete() const;
  void destroy();
  // Under mutex_: counts an item as finished once; false for unknown or already finished items.
  bool MarkFinishedLocked(const std::string& id) REQUIRES(mutex_);
  // Under mutex_: logs the item's outcome and hands out its record, then counts it as finished.
  // In that order, so that the job's summary and final record, which wait for every item to be
  // counted, always come after each item's own line and record. The caller then runs the
  // completion check outside the lock.
  void FinishItemLocked(const std::string& logText, const std::shared_ptr<JobItem>& item,
                        const std::optional<Error>& err) REQUIRES(mutex_);
  // Under mutex_: fails the item and finishes it as above.
  void FinishFailedItemLocked(const std::shared_ptr<JobItem>& item, const Error& err)
      REQUIRES(mutex_);
  // Under mutex_: FinishFailedItemLocked, then drops every part whose context has ended.
  void FailItemLocked(const std::shared_ptr<JobItem>& item, const Error& err) REQUIRES(mutex_);
  void RemoveFailedPartsLocked() REQUIRES(mutex_);
  // Under mutex_: hands `part` to the preparation tasks; true when another task should start.
  bool QueueForPreparingLocked(std::shared_ptr<FilePart> part) REQUIRES(mutex_);
  void StartPreparing();
  // A preparation task: prepares queued parts one after the other until none is left.
  void PrepareParts();

  const TransferType transferType_;
  const std::shared_ptr<Driver> driver_;
  const TimingPtr timing_;
  CancelFunc cancel_;
  const std::shared_ptr<ProgressDispatcher> dispatcher_;

  mutable Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  bool isPaused_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<TransferRate> transferRate_ GUARDED_BY(mutex_);
  data::Queue<std::shared_ptr<FilePart>> partQueue_;  // has its own lock; changed only under mutex_
  std::unordered_map<std::string, std::shared_ptr<FilePart>> partsInTransfer_ GUARDED_BY(mutex_);
  // Parts waiting for a preparation task.
  std::deque<std::shared_ptr<FilePart>> toPrepare_ GUARDED_BY(mutex_);
  int64_t preparing_ GUARDED_BY(mutex_) = 0;  // parts in toPrepare_ or being prepared
  int preparers_ GUARDED_BY(mutex_) = 0;      // preparation tasks running
  std::unordered_map<std::string, ItemEntry> items_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<JobItem>> itemOrder_ GUARDED_BY(mutex_);  // in the order added
  int64_t itemsCount_ GUARDED_BY(mutex_) = 0;
  int64_t itemsCompleted_ GUARDED_BY(mutex_) = 0;
  int64_t totalBytes_ GUARDED_BY(mutex_) = 0;
  int64_t reusedBytes_ GUARDED_BY(mutex_) = 0;  // of the items' bytes, left by an earlier run
  Clock::time_point lastSentProgress_ GUARDED_BY(mutex_){};
  bool isFetchingFiles_ GUARDED_BY(mutex_) = true;
  bool completed_ GUARDED_BY(mutex_) = false;  // the job's last record was built
  bool driverFinishing_ GUARDED_BY(mutex_) = false;  // FinishJob runs or ran
  bool driverFinished_ GUARDED_BY(mutex_) = false;   // FinishJob returned
  CondVar driverFinishedCv_;
  bool destroyed_ GUARDED_BY(mutex_) = false;
  uint64_t progressSeq_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<ProgressConsumer> progressConsumer_ GUARDED_BY(mutex_);
  std::function<void()> onPartsQueued_ GUARDED_BY(mutex_);
};

}  // namespace tandrel::transfer
