/*
 * Keeps a file's identity, state and per-part reports under one mutex, together with a
 * cancellation context of its own. The job calls SetContext once, when the file joins. Reports go
 * through RecordPartReport, which stores each part's latest bytes and counts final reports. The
 * file turns parts-complete when that count equals the number of parts that have reported. The
 * watcher registered in SetContext marks an unfinished file canceled when its context ends. Reset
 * clears one attempt's reports and keeps the failure count and context, so a retry starts fresh
 * while CanRetry still counts.
 */
#include "engine/transfer/file.h"

namespace tandrel::transfer {
namespace {

// The rate is made again whenever the timing changes, so it always runs on the file's current
// interval and clock.
std::shared_ptr<TransferRate> NewRate(const TimingPtr& timing) {
  return TransferRate::NewTransferRateWithInterval(timing->rateInterval, timing->clock);
}

}  // namespace

// timing_ is declared before transferRate_, so its default, DefaultTiming(), is already set when
// NewRate reads it here.
File::File(std::string id, std::string jobID, std::string name, std::string path, int64_t size,
           TransferType transferType)
    : path_(std::move(path)),
      transferType_(transferType),
      jobID_(std::move(jobID)),
      name_(std::move(name)),
      id_(std::move(id)),
      size_(size),
      transferRate_(NewRate(timing_)) {}

// The file must be owned by a shared_ptr. Otherwise weak_from_this in SetContext yields an empty
// pointer, and the watcher never marks the file canceled.
std::shared_ptr<File> NewFile(std::string id, std::string jobID, std::string name, std::string path,
                              int64_t size, TransferType transferType) {
  return std::make_shared<File>(std::move(id), std::move(jobID), std::move(name), std::move(path),
                                size, transferType);
}

std::string File::AssetID() const {
  MutexLock lock(mutex_);
  return assetID_;
}

void File::SetAssetID(std::string assetID) {
  MutexLock lock(mutex_);
  assetID_ = std::move(assetID);
}

std::string File::ID() const {
  MutexLock lock(mutex_);
  return id_;
}

int64_t File::Size() const {
  MutexLock lock(mutex_);
  return size_;
}

void File::SetSize(int64_t size) {
  MutexLock lock(mutex_);
  size_ = size;
}

State File::GetState() const {
  MutexLock lock(mutex_);
  return state_;
}

void File::SetState(State s) {
  MutexLock lock(mutex_);
  state_ = s;
}

std::optional<Error> File::Err() const {
  MutexLock lock(mutex_);
  return err_;
}

ContextPtr File::Ctx() const {
  MutexLock lock(mutex_);
  return ctx_;
}

TimingPtr File::timing() const {
  MutexLock lock(mutex_);
  return timing_;
}

void File::Cancel() {
  CancelFunc cancel;
  {
    MutexLock lock(mutex_);
    // The function is copied under the lock. A file that never joined a job has none, and Cancel
    // then does nothing.
    cancel = cancel_;
  }
  // Outside the lock: ending the context runs the watcher, which takes it.
  if (cancel) cancel();
}

// Drops the reports and the byte count before canceling, so progress read afterwards shows zero
// bytes. The watcher then sets the state.
void File::Destroy() {
  {
    MutexLock lock(mutex_);
    partsProgress_.clear();
    partsBytes_ = 0;
    partsCompleted_ = 0;
  }
  Cancel();
}

// Cancels before taking the lock, because the watcher takes it. The error state is written
// afterwards. It ranks at or above complete, so a watcher that runs later leaves it as it is.
void File::SetFailed(Error err) {
  Cancel();
  MutexLock lock(mutex_);
  err_ = std::move(err);
  state_ = State::Error;
}

void File::SetContext(const ContextPtr& ctx, const TimingPtr& timing) {
  // The child context lets Cancel end this file without ending the job's context.
  auto [child, cancel] = tandrel::Context::WithCancel(ctx);
  {
    MutexLock lock(mutex_);
    ctx_ = child;
    cancel_ = cancel;
    // The rate made at construction is replaced only when the job's timing is a different one.
    if (timing != timing_) {
      timing_ = timing;
      transferRate_ = NewRate(timing_);
    }
  }
  // A callback rather than a waiting task: a job of many files must not hold a thread per file.
  child->AfterFunc([weak = weak_from_this()] {
    // The reference is weak, so the context does not keep a dropped file alive. Once the file is
    // gone, the callback does nothing.
    if (auto self = weak.lock()) self->OnContextEnded();
  });
}

void File::OnContextEnded() {
  MutexLock lock(mutex_);
  // Pending through parts-complete become canceled. Complete, verified and error rank at or above
  // complete and keep their state.
  if (state_ < State::Complete) state_ = State::Canceled;
}

bool File::IsCanceled() const {
  MutexLock lock(mutex_);
  // A file that never joined a job has no context and counts as canceled.
  return !ctx_ || ctx_->Done();
}

bool File::IsFailed() const {
  MutexLock lock(mutex_);
  return err_.has_value() || state_ == State::Error;
}

bool File::IsComplete() const {
  MutexLock lock(mutex_);
  // It also counts as ended when it has no live context, so an unjoined or canceled file is never
  // waited on.
  return state_ >= State::Complete || !ctx_ || ctx_->Done();
}

bool File::IsPartsComplete() const {
  MutexLock lock(mutex_);
  return IsAllPartsDone(state_);
}

Clock::time_point File::PartsCompletedAt() const {
  MutexLock lock(mutex_);
  return partsCompletedAt_;
}

FileProgress File::Progress() const {
  MutexLock lock(mutex_);
  return FileProgress{id_, jobID_, partsBytes_, size_, err_, state_};
}

ItemStatus File::Status() const {
  MutexLock lock(mutex_);
  return {state_, partsBytes_};
}

// Reads a first snapshot and updates the rate outside the lock, then locks again for the rest.
// Bytes and the rate come from the first snapshot, while state and size come from the second and
// may have moved on in between.
ItemProgress File::GetItemProgress() {
  std::shared_ptr<TransferRate> rate;
  int64_t bytes, size, reused;
  {
    MutexLock lock(mutex_);
    rate = transferRate_;
    bytes = partsBytes_;
    size = size_;
    reused = reusedBytes_;
  }
  // Reused bytes are taken from both sides, so the rate sees only this run. For example, 300 of
  // 1000 bytes reused and 500 held gives Update(200, 700).
  rate->Update(bytes - reused, size - reused);
  ItemProgress p;
  p.Timestamp = std::chrono::system_clock::now();
  p.TransferType = transferType_;
  p.Path = path_;
  p.TransferRate = std::move(rate);
  MutexLock lock(mutex_);
  p.JobID = jobID_;
  p.AssetID = assetID_;
  p.Bytes = bytes;
  p.RetryCount = failures_;
  p.Size = size_;
  p.State = state_;
  return p;
}

void File::SetPartProgress(const PartProgress& report) {
  MutexLock lock(mutex_);
  // A repeated report swaps its old bytes out of the total, so partsBytes_ stays the sum of each
  // part's latest report. For example, F@0 reporting 10 and then 100 bytes moves the total by +10
  // and then +90.
  auto [it, inserted] = partsProgress_.try_emplace(report.ID, report);
  if (!inserted) {
    partsBytes_ -= it->second.Bytes;
    it->second = report;
  }
  partsBytes_ += report.Bytes;
  // Reports only move a file forward, and never finish it.
  if (state_ < report.State && report.State < State::Complete) state_ = report.State;
}

void File::SetPartCompleted() {
  MutexLock lock(mutex_);
  ++partsCompleted_;
  // The target is the number of parts that have reported, not a fixed count. For example, with
  // three parts reported, the third call stamps the time.
  if (partsCompleted_ == static_cast<int64_t>(partsProgress_.size())) {
    partsCompletedAt_ = timing_->Now();
    // Never lowers a state already at or past parts-complete.
    if (state_ < State::PartsComplete) state_ = State::PartsComplete;
  }
}

bool File::RecordPartReport(const PartProgress& report) {
  SetPartProgress(report);
  // Error and canceled reports count as finished parts too, so a file whose parts all end reaches
  // parts-complete either way.
  if (report.State != State::Complete && report.State != State::Error &&
      report.State != State::Canceled) {
    return false;
  }
  const bool wasDone = IsPartsComplete();
  SetPartCompleted();
  // Returns true only on the crossing. A further final report after the file is already
  // parts-complete returns false, so the job starts verification once.
  return !wasDone && IsPartsComplete();
}

void File::SetReusedBytes(int64_t bytes) {
  MutexLock lock(mutex_);
  reusedBytes_ = bytes;
}

int64_t File::ReusedBytes() const {
  MutexLock lock(mutex_);
  return reusedBytes_;
}

// failures_, size_, assetID_, the context, the timing and the rate are kept.
void File::Reset() {
  MutexLock lock(mutex_);
  state_ = State::Pending;
  reusedBytes_ = 0;
  partsCompletedAt_ = {};
  partsProgress_.clear();
  partsBytes_ = 0;
  partsCompleted_ = 0;
  err_.reset();
}

void File::OnFailure() {
  MutexLock lock(mutex_);
  ++failures_;
}

bool File::CanRetry() const {
  MutexLock lock(mutex_);
  // With kMaxFailures at 5, four failures still allow a retry and the fifth does not.
  return failures_ < kMaxFailures;
}

int64_t File::Failures() const {
  MutexLock lock(mutex_);
  return failures_;
}

}  // namespace tandrel::transfer
