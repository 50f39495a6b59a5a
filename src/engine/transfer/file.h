// File: the direction-neutral file item of a job.
//
// It keeps the file's identity, size, path, state, verification-failure count and the latest
// report of each of its parts, and turns part reports into a file state and an item progress
// record. Download and upload files derive from it; a bare File is also the placeholder item of
// a skipped asset. Files are always owned by a shared_ptr (NewFile): the watcher that marks an
// unfinished file canceled when its context ends holds a weak reference.
//
// State: pending → (part reports) started / uploading / downloading → (last part finished)
// parts-complete → (the item's verification, SetState) complete / verified; SetFailed → error;
// context ended while below complete → canceled; Reset → pending.
//
// Any task may call any operation. mutex_ guards every field but path_, transferType_, JobID and
// Name (fixed at creation). No operation holds mutex_ while it calls out of the file or ends a
// context, and none takes a job's lock; the engine's lock order is manager, job, file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/transfer/job_item.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/state.h"
#include "engine/transfer/timing.h"
#include "engine/transfer/transfer_rate.h"

namespace tandrel::transfer {

class File : public JobItem, public std::enable_shared_from_this<File> {
 public:
  // Most verification failures after which a file may still be transferred again.
  static constexpr int64_t kMaxFailures = 5;

  File(std::string id, std::string jobID, std::string name, std::string path, int64_t size,
       TransferType transferType);

  // JobItem.
  std::string AssetID() const override;
  void Cancel() override;
  void Destroy() override;
  ItemProgress GetItemProgress() override;
  std::string ID() const override;
  bool IsFolder() const override { return false; }
  std::string Path() const override { return path_; }
  FileProgress Progress() const override;
  // Derives the file's context from the job's and adopts the job's timing. A file joins one job,
  // once.
  void SetContext(const ContextPtr& ctx, const TimingPtr& timing) override;
  void SetFailed(Error err) override;
  int64_t Size() const override;
  ItemStatus Status() const override;

  const std::string& JobID() const { return jobID_; }
  const std::string& Name() const { return name_; }
  TransferType GetTransferType() const { return transferType_; }

  void SetAssetID(std::string assetID);
  void SetSize(int64_t size);
  State GetState() const;
  void SetState(State s);
  std::optional<Error> Err() const;
  ContextPtr Ctx() const;
  TimingPtr timing() const;

  // No context, or it has ended.
  bool IsCanceled() const;
  // An error is recorded or the state is error.
  bool IsFailed() const;
  // Finished (complete or above), or without a live context.
  bool IsComplete() const;
  // Parts-complete, complete or verified.
  bool IsPartsComplete() const;
  Clock::time_point PartsCompletedAt() const;

  // Stores the part's latest report and moves the state up to the report's, below complete.
  void SetPartProgress(const PartProgress& report);
  // Counts one finished part; the last one (as many as reports held) makes the file
  // parts-complete and stamps PartsCompletedAt.
  void SetPartCompleted();
  // What every direction does with a part report: stores it and, for a final one (complete,
  // error, canceled), counts one more finished part. True when this report made the file
  // parts-complete.
  bool RecordPartReport(const PartProgress& report);
  // Bytes of this attempt that an earlier run left (a resumed download): they count in the
  // file's bytes but not in its transfer rate, which measures what moves now. Reset clears it.
  void SetReusedBytes(int64_t bytes);
  int64_t ReusedBytes() const;
  // Before a new attempt: pending, no part reports, no error, nothing reused; failures, size,
  // asset ID and the context stay.
  void Reset();
  // One more failed attempt of the whole file.
  void OnFailure();
  // True while fewer than kMaxFailures attempts have failed.
  bool CanRetry() const;
  int64_t Failures() const;

 private:
  void OnContextEnded();

  const std::string path_;
  const TransferType transferType_;
  const std::string jobID_;
  const std::string name_;

  mutable Mutex mutex_;
  std::string id_ GUARDED_BY(mutex_);
  std::string assetID_ GUARDED_BY(mutex_);
  int64_t size_ GUARDED_BY(mutex_);
  std::optional<Error> err_ GUARDED_BY(mutex_);
  State state_ GUARDED_BY(mutex_) = State::Pending;
  std::unordered_map<std::string, PartProgress> partsProgress_ GUARDED_BY(mutex_);
  int64_t partsBytes_ GUARDED_BY(mutex_) = 0;  // sum of Bytes over partsProgress_
  int64_t reusedBytes_ GUARDED_BY(mutex_) = 0;  // of partsBytes_, left by an earlier run
  int64_t partsCompleted_ GUARDED_BY(mutex_) = 0;
  int64_t failures_ GUARDED_BY(mutex_) = 0;
  Clock::time_point partsCompletedAt_ GUARDED_BY(mutex_){};
  TimingPtr timing_ GUARDED_BY(mutex_) = DefaultTiming();
  std::shared_ptr<TransferRate> transferRate_ GUARDED_BY(mutex_);
  ContextPtr ctx_ GUARDED_BY(mutex_);
  CancelFunc cancel_ GUARDED_BY(mutex_);
};

// A pending file with an empty part table; it must join a job before parts are made for it.
std::shared_ptr<File> NewFile(std::string id, std::string jobID, std::string name, std::string path,
                              int64_t size, TransferType transferType);

}  // namespace tandrel::transfer
