#include "engine/transfer/job.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "common/saturate.h"
#include "common/task.h"
#include "engine/logger/log_manager.h"
#include "engine/logger/utils.h"
#include "engine/transfer/progress_dispatcher.h"
#include "engine/transfer/statistic.h"

namespace tandrel::transfer {
namespace {

std::pair<ContextPtr, CancelFunc> JobContext(const ContextPtr& parent, const std::string& id) {
  return tandrel::Context::WithCancel(
      tandrel::Context::WithValue(parent, logger::kContextIDKey, id));
}

std::shared_ptr<TransferRate> NewRate(const TimingPtr& timing) {
  return TransferRate::NewTransferRateWithInterval(timing->rateInterval, timing->clock);
}

}  // namespace

Job::Job(const ContextPtr& parent, std::string id, TransferType transferType,
         std::shared_ptr<Driver> driver, std::shared_ptr<logger::FileLogger> log, TimingPtr timing)
    : Job(JobContext(parent, id), id, transferType, std::move(driver), std::move(log), timing) {}

Job::Job(std::pair<ContextPtr, CancelFunc> ctx, std::string id, TransferType transferType,
         std::shared_ptr<Driver> driver, std::shared_ptr<logger::FileLogger> log, TimingPtr timing)
    : ID(std::move(id)),
      Log(log ? std::move(log) : logger::WithID(ID)),
      Ctx(std::move(ctx.first)),
      transferType_(transferType),
      driver_(std::move(driver)),
      timing_(std::move(timing)),
      cancel_(std::move(ctx.second)),
      dispatcher_(std::make_shared<ProgressDispatcher>(timing_->jobProgressMinInterval)),
      transferRate_(NewRate(timing_)) {}

Job::~Job() = default;

std::string Job::Name() const {
  MutexLock lock(mutex_);
  return name_;
}

void Job::SetName(std::string name) {
  MutexLock lock(mutex_);
  name_ = std::move(name);
}

int64_t Job::TotalBytes() const {
  MutexLock lock(mutex_);
  return totalBytes_;
}

void Job::SetProgressConsumer(std::shared_ptr<ProgressConsumer> consumer) {
  MutexLock lock(mutex_);
  progressConsumer_ = std::move(consumer);
}

bool Job::AddItem(const std::shared_ptr<JobItem>& item) {
  MutexLock lock(mutex_);
  if (destroyed_) return false;
  std::string id = item->ID();
  // A second item under one ID would be counted but could never be finished.
  if (items_.contains(id)) return false;
  item->SetContext(Ctx, timing_);
  items_.emplace(std::move(id), ItemEntry{item});
  itemOrder_.push_back(item);
  ++itemsCount_;
  totalBytes_ = SaturatingAdd(totalBytes_, item->Size());
  return true;
}

std::shared_ptr<JobItem> Job::ItemByID(const std::string& id) const {
  MutexLock lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.item;
}

std::vector<std::shared_ptr<JobItem>> Job::Items() const {
  MutexLock lock(mutex_);
  return itemOrder_;
}

void Job::SetOnPartsQueued(std::function<void()> hook) {
  MutexLock lock(mutex_);
  onPartsQueued_ = std::move(hook);
}

void Job::AddFileParts(const std::vector<std::shared_ptr<FilePart>>& parts) {
  std::function<void()> hook;
  {
    MutexLock lock(mutex_);
    if (destroyed_ || parts.empty()) return;
    for (const auto& part : parts) partQueue_.Push(part);
    hook = onPartsQueued_;
  }
  if (hook) hook();
}

void Job::CorrectFileSize(int64_t oldSize, int64_t newSize) {
  MutexLock lock(mutex_);
  totalBytes_ = SaturatingAdd(totalBytes_, SaturatingAdd(newSize, -oldSize));
}

void Job::AddReusedBytes(int64_t delta) {
  MutexLock lock(mutex_);
  reusedBytes_ = SaturatingAdd(reusedBytes_, delta);
}

void Job::EndFileFetching() {
  {
    MutexLock lock(mutex_);
    isFetchingFiles_ = false;
  }
  CheckIfJobIsComplete();
}

// ---------------------------------------------------------------------------------------------
// Scheduling

namespace {

// A part that cannot go before the driver prepares it: no URL yet, or the storage said it expired.
bool NeedsPreparing(const FilePart& part) { return part.URL.empty() || part.HasExpiredURL; }

}  // namespace

std::shared_ptr<FilePart> Job::NextFilePart() {
  int64_t length = partQueue_.Length();
  if (length == 0) return nullptr;
  std::shared_ptr<FilePart> chosen;
  bool prepare = false;
  {
    MutexLock lock(mutex_);
    if (destroyed_) return nullptr;
    std::vector<int64_t> remove;  // dead parts, parts to prepare, then the chosen one; ascending
    for (int64_t i = 0; i < length; ++i) {
      auto peeked = partQueue_.PeekAt(i);
      if (!peeked) break;
      std::shared_ptr<FilePart>& part = *peeked;
      if (part->IsCanceled()) {
        remove.push_back(i);
        continue;
      }
      if (!part->IsReady()) continue;  // waiting for its retry time: overtaken
      // A part whose item is gone is taken as it is; the others are prepared off this task.
      if (NeedsPreparing(*part) && items_.contains(part->FileID)) {
        prepare = QueueForPreparingLocked(part) || prepare;
        remove.push_back(i);
        continue;
      }
      chosen = std::move(part);
      remove.push_back(i);
      break;
    }
    for (auto it = remove.rbegin(); it != remove.rend(); ++it) partQueue_.PopAt(*it);
    if (chosen) partsInTransfer_[chosen->ID] = chosen;
  }
  if (prepare) StartPreparing();
  return chosen;
}

bool Job::QueueForPreparingLocked(std::shared_ptr<FilePart> part) {
  toPrepare_.push_back(std::move(part));
  ++preparing_;
  if (preparers_ >= kMaxPreparing) return false;
  ++preparers_;
  return true;
}

void Job::StartPreparing() {
  Go([self = shared_from_this()] { self->PrepareParts(); });
}

void Job::PrepareParts() {
  for (;;) {
    std::shared_ptr<FilePart> part;
    {
      MutexLock lock(mutex_);
      if (toPrepare_.empty()) {
        --preparers_;
        return;
      }
      part = std::move(toPrepare_.front());
      toPrepare_.pop_front();
    }
    std::optional<Error> err;
    if (!part->IsCanceled()) {
      if (auto r = driver_->PreparePart(*this, *part); !r) err = r.error();
    }
    // Put back without a URL, the part would only come round to be prepared again.
    if (!err && part->URL.empty()) err = Error("No URL to transfer the part " + part->ID);
    bool failed = false;
    std::function<void()> hook;
    {
      MutexLock lock(mutex_);
      --preparing_;
      // A part whose file or job ended meanwhile is dropped, whatever the driver said.
      if (!destroyed_ && !part->IsCanceled()) {
        if (err) {
          auto it = items_.find(part->FileID);
          if (it != items_.end()) {
            FailItemLocked(it->second.item, *err);
            failed = true;
          }
        } else {
          part->HasExpiredURL = false;
          partQueue_.Requeue(part);
          hook = onPartsQueued_;
        }
      }
    }
    if (hook) hook();
    // The last part in preparation may have been all that kept a job open.
    if (failed || !hook) CheckIfJobIsComplete();
  }
}

std::shared_ptr<FilePart> Job::SetFilePartComplete(const std::string& partID) {
  MutexLock lock(mutex_);
  auto it = partsInTransfer_.find(partID);
  if (it == partsInTransfer_.end()) return nullptr;
  auto part = std::move(it->second);
  partsInTransfer_.erase(it);
  return part;
}

void Job::SetFailedFilePart(const std::string& partID, const Error& err, bool fatal) {
  if (IsCanceled()) return;
  auto part = SetFilePartComplete(partID);
  if (!part) return;  // its file has failed already, or the part was reported before
  if (fatal || !part->CanRetry()) {
    SetFailedFile(part->FileID, err);
  } else {
    Log->Write(Sprintf("⚠️ Failed file part %s. Retrying %s later. %s", part->ID.c_str(),
                       std::string(ToString(transferType_)).c_str(), err.Message().c_str()));
    MutexLock lock(mutex_);
    if (!destroyed_) {
      part->RetryLater();
      partQueue_.Requeue(part);
    }
  }
  DispatchJobProgress();
}

void Job::UpdateProgress(const PartProgress& progress) {
  auto file = std::dynamic_pointer_cast<File>(ItemByID(progress.FileID));
  if (!file || IsCanceled()) return;

  const bool final = progress.State == State::Complete || progress.State == State::Canceled;
  // A final report of a part that is no longer in transfer (its file failed or was tried again
  // meanwhile) must not count as one of the file's finished parts.
  if (final && !SetFilePartComplete(progress.ID)) return;

  if (file->GetState() < State::Started) {
    LogState("🚀 Started", *file);
    auto started = file->GetItemProgress();
    // A file that is being tried again does not announce a new start.
    if (started.RetryCount == 0) {
      started.State = State::Started;
      DispatchItemProgress(std::move(started));
    }
  }

  const int64_t oldSize = file->Size();
  const bool partsDone = driver_->HandlePartReport(*this, *file, progress);
  DispatchItemProgress(file->GetItemProgress());

  if (progress.State == State::Started) {
    const int64_t newSize = file->Size();
    if (newSize != oldSize) CorrectFileSize(oldSize, newSize);
  }
  // Verified on a task of its own, so that hashing never holds up the manager's progress loop.
  if (partsDone) Go([self = shared_from_this(), file] { self->driver_->VerifyFile(*self, file); });
  DispatchJobProgressDebounced();
}

void Job::OnRealtimeMessage(const RealtimeMessage& message) {
  driver_->OnRealtimeMessage(*this, message);
}

// ---------------------------------------------------------------------------------------------
// Outcomes

bool Job::MarkFinishedLocked(const std::string& id) {
  auto it = items_.find(id);
  if (it == items_.end() || it->second.finished) return false;
  it->second.finished = true;
  ++itemsCompleted_;
  return true;
}

void Job::FinishItemLocked(const std::string& logText, const std::shared_ptr<JobItem>& item,
                           const std::optional<Error>& err) {
  LogState(logText, *item, err);
  if (progressConsumer_) dispatcher_->PostItem(progressConsumer_, item->GetItemProgress());
  MarkFinishedLocked(item->ID());
}

void Job::FinishFailedItemLocked(const std::shared_ptr<JobItem>& item, const Error& err) {
  item->SetFailed(err);
  FinishItemLocked("❌ Failed", item, err);
}

void Job::FailItemLocked(const std::shared_ptr<JobItem>& item, const Error& err) {
  FinishFailedItemLocked(item, err);
  RemoveFailedPartsLocked();
}

void Job::RemoveFailedPartsLocked() {
  for (int64_t i = partQueue_.Length() - 1; i >= 0; --i) {
    auto part = partQueue_.PeekAt(i);
    if (part && (*part)->IsCanceled()) partQueue_.PopAt(i);
  }
  std::erase_if(partsInTransfer_, [](const auto& e) { return e.second->IsCanceled(); });
  preparing_ -= static_cast<int64_t>(
      std::erase_if(toPrepare_, [](const auto& p) { return p->IsCanceled(); }));
}

void Job::SetFailedFile(const std::string& itemID, const Error& err) {
  std::shared_ptr<JobItem> item;
  {
    MutexLock lock(mutex_);
    auto it = items_.find(itemID);
    if (it == items_.end()) return;
    item = it->second.item;
    FailItemLocked(item, err);
  }
  CheckIfJobIsComplete();
}

void Job::SetSucceededItem(const std::string& stateText, const std::shared_ptr<JobItem>& item) {
  {
    MutexLock lock(mutex_);
    FinishItemLocked(stateText, item, std::nullopt);
  }
  CheckIfJobIsComplete();
  item->Cancel();
}

void Job::SetSucceededFile(const std::shared_ptr<JobItem>& item, const std::string& checksum) {
  std::string state = "✅ Completed";
  if (!checksum.empty())
    state = Sprintf("✅ Completed & verified  | xxHash: %-32s ", checksum.c_str());
  SetSucceededItem(state, item);
}

void Job::SetSucceededFolder(const std::shared_ptr<JobItem>& folder) {
  SetSucceededItem("✅ Folder created", folder);
}

void Job::OnFileVerification(const std::shared_ptr<File>& file, const std::string& checksum,
                             const PartMaker& makeParts, const std::optional<Error>& err) {
  if (err) {
    Error message(Sprintf("⚠️ File verification failed, %sing the file again.\n%s\n%s",
                          std::string(ToString(transferType_)).c_str(), file->Path().c_str(),
                          err->Message().c_str()));
    file->OnFailure();
    if (file->CanRetry()) {
      Retry(file, makeParts, message);
    } else {
      SetFailedFile(file->ID(), message);
    }
  } else {
    SetSucceededFile(file, checksum);
  }
  DispatchJobProgress();
}

void Job::Retry(const std::shared_ptr<File>& file, const PartMaker& makeParts, const Error& err) {
  Log->Write(err.Message());
  driver_->PrepareRetry(*this, *file);
  file->Reset();
  AddFileParts(makeParts());
}

// ---------------------------------------------------------------------------------------------
// Control

void Job::Pause() {
  {
    MutexLock lock(mutex_);
    if (isPaused_) return;
    isPaused_ = true;
  }
  // A change of the job's state: built and handed over at once, never coalesced away.
  if (!IsCanceled()) DispatchJobProgressWith(*progress());
}

bool Job::IsPaused() const {
  MutexLock lock(mutex_);
  return isPaused_;
}

bool Job::IsCanceled() const { return Ctx->Done(); }

bool Job::IsComplete() const {
  MutexLock lock(mutex_);
  return IsCompleteLocked();
}

bool Job::IsCompleteLocked() const {
  return partQueue_.IsEmpty() && partsInTransfer_.empty() && preparing_ == 0 && !isFetchingFiles_ &&
         (itemsCompleted_ == itemsCount_ || Ctx->Done());
}

void Job::FinishDriver() {
  {
    MutexLock lock(mutex_);
    if (std::exchange(driverFinishing_, true)) {
      // A job canceled as it completes: its final record waits for the clean-up under way.
      while (!driverFinished_) driverFinishedCv_.Wait(mutex_);
      return;
    }
  }
  driver_->FinishJob(*this);
  MutexLock lock(mutex_);
  driverFinished_ = true;
  driverFinishedCv_.NotifyAll();
}

void Job::CheckIfJobIsComplete() {
  {
    MutexLock lock(mutex_);
    // Once: two outcomes that finish together must not write the summary twice.
    if (completed_ || destroyed_ || !IsCompleteLocked()) return;
    completed_ = true;
  }
  FinishDriver();
  {
    MutexLock lock(mutex_);
    // Canceled meanwhile: Cancel has sent the job's last record.
    if (destroyed_) return;
    auto [bytes, stat] = GetStatistics(itemOrder_, transferType_);
    Log->Write(
        Sprintf("🏁 ===== %s is complete =====\n", std::string(ToString(transferType_)).c_str()));
    Log->Println(stat.PrettyPrint(
        transferType_, [this](const std::string& e) { return driver_->UnverifiedItemName(e); }));
    logger::Close(ID);
  }
  DispatchJobProgressWith(*progress());
  cancel_();
}

bool Job::HasAllItemsComplete() const {
  MutexLock lock(mutex_);
  return std::ranges::all_of(itemOrder_,
                             [](const auto& item) { return IsFinished(item->Status().State); });
}

void Job::Cancel() {
  Log->Write(PadRight("⛔ Job canceled", 24) + "| ID: " + ID);
  cancel_();
  // Real waits: the items' tasks end in real time, whatever clock the timing reads.
  const TimeSource& real = *RealTimeSource();
  const ContextPtr never = tandrel::Context::Background();
  const auto deadline = real.Now() + timing_->cancelItemsWait;
  while (!HasAllItemsComplete() && real.Now() < deadline) {
    real.SleepFor(*never, timing_->cancelPollInterval);
  }
  std::vector<std::shared_ptr<JobItem>> items;
  {
    MutexLock lock(mutex_);
    items = itemOrder_;
  }
  for (const auto& item : items) {
    ItemProgress p = item->GetItemProgress();
    if (p.State == State::Canceled) ForceDispatchItemProgress(std::move(p));
  }
  FinishDriver();
  DispatchJobProgressWith(*progress());
  real.SleepFor(*never, timing_->cancelSettle);
  destroy();
}

void Job::Abort() {
  {
    MutexLock lock(mutex_);
    // No requested record is built from here on: the one below is the job's last.
    completed_ = true;
  }
  FinishDriver();
  BuiltProgress built;
  {
    MutexLock lock(mutex_);
    auto [bytes, stat] = GetStatistics(itemOrder_, transferType_);
    JobProgress& p = built.record;
    p.ID = ID;
    p.Name = name_;
    p.Bytes = bytes;
    p.TotalBytes = totalBytes_;
    p.IsComplete = true;
    // Every item that had not finished fails with the job, parts-complete ones included.
    p.Statistic.Error =
        stat.Error + stat.Pending + stat.Started + stat.Downloading + stat.Uploading;
    p.Statistic.Total = itemsCount_;
    p.Timestamp = std::chrono::system_clock::now();
    p.TransferType = transferType_;
    p.TransferRate = std::make_shared<TransferRate>();
    built.seq = ++progressSeq_;
  }
  DispatchJobProgressWith(std::move(built));
  cancel_();
  destroy();
}

void Job::destroy() {
  std::vector<std::shared_ptr<JobItem>> items;
  {
    MutexLock lock(mutex_);
    destroyed_ = true;
    logger::Close(ID);
    partsInTransfer_.clear();
    partQueue_.Destroy();
    // A part being prepared now is dropped by its task when it returns.
    preparing_ -= static_cast<int64_t>(toPrepare_.size());
    toPrepare_.clear();
    transferRate_ = nullptr;
    for (const auto& item : itemOrder_) item->Destroy();
    items.swap(itemOrder_);
    items_.clear();
  }
  // The items themselves are released outside the lock.
}

// ---------------------------------------------------------------------------------------------
// Progress

std::optional<Job::BuiltProgress> Job::progress(bool requested) {
  MutexLock lock(mutex_);
  bool complete = IsCompleteLocked();
  // The completion check, Cancel and Abort send the job's last record themselves; a requested
  // one built meanwhile would be a second "complete" or would replace theirs.
  if (requested && (complete || completed_ || destroyed_ || Ctx->Done())) return std::nullopt;
  auto [bytes, stat] = GetStatistics(itemOrder_, transferType_);
  if (transferRate_) transferRate_->Update(bytes - reusedBytes_, totalBytes_ - reusedBytes_);
  BuiltProgress built;
  JobProgress& p = built.record;
  p.ID = ID;
  p.Name = name_;
  p.Bytes = bytes;
  p.TotalBytes = std::max(totalBytes_, bytes);
  p.IsCanceled = Ctx->Done();
  p.IsPaused = isPaused_;
  p.IsComplete = complete;
  p.Statistic = std::move(stat);
  p.Timestamp = std::chrono::system_clock::now();
  p.TransferType = transferType_;
  p.TransferRate = transferRate_;
  built.seq = ++progressSeq_;
  return built;
}

void Job::DispatchItemProgress(ItemProgress progress) {
  if (IsCanceled()) return;
  ForceDispatchItemProgress(std::move(progress));
}

void Job::ForceDispatchItemProgress(ItemProgress progress) {
  MutexLock lock(mutex_);
  if (progressConsumer_) dispatcher_->PostItem(progressConsumer_, std::move(progress));
}

void Job::DispatchJobProgressWith(BuiltProgress built) {
  MutexLock lock(mutex_);
  if (!progressConsumer_) return;
  lastSentProgress_ = timing_->Now();
  dispatcher_->PostJob(progressConsumer_, std::move(built.record), built.seq);
}

void Job::DispatchJobProgress() {
  if (IsCanceled()) return;
  // Built when its turn comes on the job's hand-over task, so that the outcomes of many files
  // in a row cost one record, not one walk over all items each.
  std::weak_ptr<Job> weak = weak_from_this();
  if (weak.expired()) {  // not owned by a shared_ptr: build here
    if (auto built = progress(true)) DispatchJobProgressWith(std::move(*built));
    return;
  }
  dispatcher_->RequestJob([weak]() -> std::optional<ProgressDispatcher::BuiltJobProgress> {
    auto self = weak.lock();
    if (!self || self->IsCanceled()) return std::nullopt;
    auto built = self->progress(true);
    if (!built) return std::nullopt;
    MutexLock lock(self->mutex_);
    if (!self->progressConsumer_) return std::nullopt;
    self->lastSentProgress_ = self->timing_->Now();
    return ProgressDispatcher::BuiltJobProgress{self->progressConsumer_, std::move(built->record),
                                                built->seq};
  });
}

void Job::DispatchJobProgressDebounced() {
  Duration since;
  {
    MutexLock lock(mutex_);
    auto now = timing_->Now();
    if (lastSentProgress_ == Clock::time_point{}) lastSentProgress_ = now;
    since = now - lastSentProgress_;
  }
  if (since > timing_->progressDebounce) DispatchJobProgress();
}

void Job::LogState(const std::string& stateText, const JobItem& item,
                   const std::optional<Error>& err) {
  // IDs and paths come from outside: they must not end the line or forge another.
  std::string line = PadRight(stateText, 24) + "| ID: " + logger::EscapeForLog(item.AssetID()) +
                     " | " + logger::EscapeForLog(item.Path());
  if (err) line += "\n[ERROR] " + err->Message();
  Log->Write(line);
}

}  // namespace tandrel::transfer
