/*
 * Runs one direction's jobs by pairing a job table with a job order, then scheduling part
 * transfers from them. Each transfer is registered on start and released once, either by its final
 * report in the progress loop or when its task returns. TransferNext starts RunPasses on a task of
 * its own, and at most one of these runs at a time. Each pass calls StartOne until the limits or
 * the order yield nothing. mutex_ guards the table, the running transfers and the consumer, while
 * passMu_ guards only the pass flags.
 */
#include "engine/transfer/manager.h"

#include <algorithm>
#include <utility>

#include "common/format.h"

namespace tandrel::transfer {

namespace {

// Joins the two IDs with a newline, so "job" and "f@0" give "job\nf@0"; distinct pairs give
// distinct keys as long as no ID contains a newline.
std::string TransferKey(const std::string& jobID, const std::string& partID) {
  std::string key;
  key.reserve(jobID.size() + 1 + partID.size());
  key.append(jobID).push_back('\n');
  key.append(partID);
  return key;
}

// The states after which a part's transfer is over and its registration is released by the report.
bool IsFinalState(State s) { return s == State::Complete || s == State::Canceled || s == State::Error; }

}  // namespace

// start runs only once the manager is owned by a shared_ptr, because TransferNext, reached from
// the progress loop, needs weak_from_this to lock.
std::shared_ptr<Manager> NewManager(int64_t concurrency, TransferType type,
                                    ManagerOptions options) {
  std::shared_ptr<Manager> m(new Manager(concurrency, type, std::move(options)));
  m->start();
  return m;
}

namespace {

// The direction's part transfer through the environment's client of that direction.
PartTransferFunc DirectionTransfer(TransferType type, const Env& env) {
  // Each lambda holds its own copy of the client pointer, so the part transfer does not depend on
  // the environment afterwards.
  if (type == TransferType::Download) {
    return [client = env.downloadHTTP](const std::shared_ptr<FilePart>& part,
                                       const httputils::BandwidthPoolPtr& pool,
                                       Chan<PartProgress> progress) {
      DownloadFilePartWith(client, part, pool, std::move(progress));
    };
  }
  return [client = env.uploadHTTP](const std::shared_ptr<FilePart>& part,
                                   const httputils::BandwidthPoolPtr& pool,
                                   Chan<PartProgress> progress) {
    UploadFilePartWith(client, part, pool, std::move(progress));
  };
}

// The environment of a manager built alone: the product's settings with only the HTTP client it
// uses, its direction's, when its parts go through the direction's own part transfer.
EnvPtr OwnEnvironment(TransferType type, bool directionTransfers) {
  // A manager given its own part transfer gets no HTTP client at all.
  auto env = NewEnvWithoutHTTPClients({});
  if (directionTransfers) {
    (type == TransferType::Download ? env->downloadHTTP : env->uploadHTTP) = NewHTTPClient(*env);
  }
  return env;
}

}  // namespace

// The members initialize in declaration order (env_, limits, clock_, transferFilePart_,
// throttlePool_), so the clock and part-transfer fallbacks can read env_ and the pool can use
// clock_. maxTransfers_ is raised to the concurrency, so concurrency 8 with maxTransfers 4 gives
// 8.
Manager::Manager(int64_t concurrency, TransferType type, ManagerOptions options)
    : Type(type),
      env_(options.env ? std::move(options.env)
                       : OwnEnvironment(type, !options.transferFilePart)),
      maxConcurrency_(concurrency),
      maxTransfers_(std::max(options.maxTransfers, concurrency)),
      triggerPeriod_(options.triggerPeriod),
      clock_(options.clock ? std::move(options.clock) : env_->clock),
      transferFilePart_(options.transferFilePart ? std::move(options.transferFilePart)
                                                 : DirectionTransfer(type, *env_)),
      throttlePool_(httputils::BandwidthPool::Create(httputils::kUnlimited, clock_)),
      realtime_(std::move(options.realtime)),
      progressConsumer_(NewNoopProgressConsumer()) {
  throttlePool_->SetBandwidth(httputils::kUnlimited);
  // Cancelled only by the destructor; it ends the trigger's sleep, the progress loop's receive and
  // any pass between StartOne calls.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  // The link's tasks end in Shutdown, which the destructor runs before anything of the manager
  // goes, so delivery may hold `this`.
  if (realtime_) {
    realtime_->SetDelivery([this](const std::string& jobID, const RealtimeMessage& message) {
      if (auto job = GetJobByID(jobID)) job->OnRealtimeMessage(message);
    });
  }
}

void Manager::start() {
  // Add comes before Go, so the destructor's Wait cannot miss a task that has not begun yet.
  tasks_.Add();
  Go([this] {
    HandleProgress();
    tasks_.Done();
  });
  if (triggerPeriod_ > Duration::zero()) {
    tasks_.Add();
    Go([this] {
      TriggerTransferAtInterval(triggerPeriod_);
      tasks_.Done();
    });
  }
}

Manager::~Manager() {
  // Cancel comes first so the loop and the trigger return. The link is shut down and the channel
  // closed before Wait, so nothing is still waiting when the wait begins.
  cancel_();
  if (realtime_) realtime_->Shutdown();
  progressChan_.Close();
  tasks_.Wait();
}

// ----- jobs ------------------------------------------------------------------------------------

std::shared_ptr<ManagedJob> Manager::LiveJobLocked(const std::string& id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  // A canceled job leaves the table and the order lazily, at the first lookup that meets it.
  if (!it->second->IsCanceled()) return it->second;
  jobs_.erase(it);
  jobQueue_.Remove(id);
  return nullptr;
}

std::shared_ptr<ManagedJob> Manager::CreateJob(const ContextPtr& parent, const std::string& id,
                                               const JobConstructor& makeJob) {
  // makeJob runs under mutex_, so a job's constructor must not call back into the manager.
  MutexLock lock(mutex_);
  std::shared_ptr<ManagedJob> job = LiveJobLocked(id);
  if (!job) {
    job = makeJob(parent, id);
    if (!job) return nullptr;
    jobs_.emplace(id, job);
    jobQueue_.Add(id);
  }
  // This also runs for an existing job. The callback holds the manager weakly, so a job never
  // keeps its manager alive.
  job->SetProgressConsumer(progressConsumer_);
  job->SetOnPartsQueued([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TransferNext();
  });
  return job;
}

Result<void> Manager::CancelJob(const std::string& id) {
  std::shared_ptr<ManagedJob> job;
  {
    MutexLock lock(mutex_);
    job = LiveJobLocked(id);
    if (!job) return Fail(Sprintf("Job %s does not exist", id.c_str()));
    // The job leaves under the lock but is canceled outside it, so a slow Cancel blocks only this
    // caller.
    jobs_.erase(id);
    jobQueue_.Remove(id);
  }
  job->Cancel();
  return {};
}

void Manager::CancelAllJobs() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    // IDs are collected under the lock and canceled outside it, because CancelJob takes mutex_
    // itself.
    for (const auto& [id, job] : jobs_) ids.push_back(id);
  }
  // A job that ended meanwhile is no longer there to cancel.
  for (const auto& id : ids) (void)CancelJob(id);
}

void Manager::DropFromOrder(const std::string& id, const ManagedJob* ended) {
  MutexLock lock(mutex_);
  auto it = jobs_.find(id);
  // With ended null, a job still present under the ID is never this caller's to drop.
  if (it != jobs_.end() && it->second.get() != ended) return;  // a new job under the same ID
  // Out of the table too: no pass comes back to it, and an ID is rarely asked for again, so a
  // job left here would outlive its end for the rest of the process.
  if (it != jobs_.end()) jobs_.erase(it);
  jobQueue_.Remove(id);
}

std::shared_ptr<ManagedJob> Manager::GetJobByID(const std::string& id) {
  MutexLock lock(mutex_);
  return LiveJobLocked(id);
}

void Manager::SetProgressConsumer(std::shared_ptr<ProgressConsumer> consumer) {
  MutexLock lock(mutex_);
  progressConsumer_ = std::move(consumer);
  for (auto& [id, job] : jobs_) job->SetProgressConsumer(progressConsumer_);
}

void Manager::MoveJobBefore(const std::string& id, const std::string& beforeID) {
  jobQueue_.MoveBefore(id, beforeID);
}

void Manager::MoveJobAfter(const std::string& id, const std::string& afterID) {
  jobQueue_.MoveAfter(id, afterID);
}

void Manager::SetBandwidthThrottle(int64_t bytesPerSecond) {
  throttlePool_->SetBandwidth(bytesPerSecond);
}

void Manager::ResetBandwidthThrottle() { throttlePool_->SetBandwidth(httputils::kUnlimited); }

void Manager::PauseJob(const std::string& id) {
  if (auto job = GetJobByID(id)) job->Pause();
}

// ----- scheduling ------------------------------------------------------------------------------

void Manager::TriggerTransferAtInterval(Duration period) {
  // A tick while a pass runs only marks it to go round again, so ticks never pile up.
  while (clock_->SleepFor(*ctx_, period)) TransferNext();
}

void Manager::TransferNext() {
  {
    MutexLock lock(passMu_);
    if (passRunning_) {
      passAgain_ = true;
      return;
    }
    passRunning_ = true;
  }
  // This fails only while the manager is being destroyed; the flag is cleared so that state stays
  // consistent.
  auto self = weak_from_this().lock();
  if (!self) {  // the manager is going
    MutexLock lock(passMu_);
    passRunning_ = false;
    return;
  }
  // The only reference leaves with the task, so this caller never runs the destructor.
  Go([self = std::move(self)] { self->RunPasses(); });
}

void Manager::RunPasses() {
  for (;;) {
    // Each round drains what can start, then repeats only when a request arrived meanwhile,
    // checked under passMu_ before clearing passRunning_.
    while (!ctx_->Done() && StartOne()) {
    }
    MutexLock lock(passMu_);
    if (!passAgain_) {
      passRunning_ = false;
      return;
    }
    passAgain_ = false;
  }
}

bool Manager::StartOne() {
  TransferCounts now = TransfersStats();
  // Both limits must be reached to stop. With concurrency 1, a running 4 MiB part (count 1, bytes
  // under 5 MiB) lets a 3 MiB part start. At 7 MiB the next check stops. Bytes are checked before
  // the new part is added, so a 20 MiB part may still join.
  if (now.count >= maxConcurrency_ && now.totalBytes >= kInFlightBytes) return false;
  if (now.count >= maxTransfers_) return false;
  std::shared_ptr<FilePart> part = NextFilePartOfAnyJob();
  if (!part) return false;
  auto registered = RegisterTransfer(*part);
  // The task holds the manager strongly for the duration of the transfer.
  Go([self = shared_from_this(), part = std::move(part), registered = std::move(registered)] {
    self->transferFilePart_(part, self->throttlePool_, self->progressChan_);
    // A transfer that ended without a final report (an upload part canceled before it began)
    // is released here; one whose report came first was released by the progress loop.
    if (self->DeregisterTransfer(registered)) self->TransferNext();
  });
  return true;
}

std::shared_ptr<FilePart> Manager::NextFilePartOfAnyJob() {
  // An empty ID asks the list for its first entry, and an empty result ends the walk.
  std::string id = jobQueue_.NextOf("");
  while (!id.empty()) {
    std::shared_ptr<ManagedJob> job = GetJobByID(id);
    if (!job || job->IsComplete()) {
      // The successor is taken before the drop, because once the ID has left the list it cannot be
      // asked for its next.
      std::string next = jobQueue_.NextOf(id);
      DropFromOrder(id, job.get());
      id = std::move(next);
      continue;
    }
    // A paused or not-ready job keeps its place; the walk moves past it to later jobs.
    if (!job->IsPaused()) {
      if (auto part = job->NextFilePart()) return part;
    }
    id = jobQueue_.NextOf(id);
  }
  return nullptr;
}

// ----- bookkeeping -----------------------------------------------------------------------------

Manager::TransferCounts Manager::TransfersStats() {
  MutexLock lock(mutex_);
  return transferring_;
}

std::shared_ptr<Manager::RunningTransfer> Manager::RegisterTransfer(const FilePart& part) {
  auto t = std::make_shared<RunningTransfer>();
  t->key = TransferKey(part.JobID, part.ID);
  t->length = part.Range.Length;
  MutexLock lock(mutex_);
  ++transferring_.count;
  transferring_.totalBytes += t->length;
  // A deque per key, because the same part may run again while an older task for it still has not
  // returned.
  running_[t->key].push_back(t);
  return t;
}

bool Manager::ReleaseLocked(const std::shared_ptr<RunningTransfer>& t) {
  // The flag makes the report path and the task-return path release each transfer exactly once,
  // whichever comes first.
  if (t->released) return false;
  t->released = true;
  --transferring_.count;
  transferring_.totalBytes -= t->length;
  auto it = running_.find(t->key);
  if (it != running_.end()) {
    std::erase(it->second, t);
    if (it->second.empty()) running_.erase(it);
  }
  return true;
}

bool Manager::DeregisterTransfer(const std::shared_ptr<RunningTransfer>& t) {
  MutexLock lock(mutex_);
  return ReleaseLocked(t);
}

bool Manager::DeregisterTransferOf(const PartProgress& report) {
  MutexLock lock(mutex_);
  auto it = running_.find(TransferKey(report.JobID, report.ID));
  if (it == running_.end() || it->second.empty()) return false;
  // The front is copied into a temporary first; ReleaseLocked erases it from the deque, which
  // would otherwise leave the argument dangling. A repeated final report finds nothing left and
  // returns false.
  return ReleaseLocked(std::shared_ptr<RunningTransfer>(it->second.front()));
}

// ----- progress loop ---------------------------------------------------------------------------

void Manager::HandleProgress() {
  while (auto report = progressChan_.Receive(*ctx_)) HandleReport(*report);
}

void Manager::HandleReport(const PartProgress& report) {
  std::shared_ptr<ManagedJob> job = GetJobByID(report.JobID);
  if (!job || job->IsCanceled()) {
    // The transfer is released even for a job that is gone, so the counts do not keep its length
    // forever.
    if (IsFinalState(report.State)) DeregisterTransferOf(report);
    TransferNext();
    return;
  }
  switch (report.State) {
    case State::Started:
    case State::Uploading:
    case State::Downloading:
      job->UpdateProgress(report);
      return;
    case State::Complete:
    case State::Canceled:
      // Release and the next pass come before the job hears, so counts the job reads at that point
      // no longer include this part.
      DeregisterTransferOf(report);
      TransferNext();
      job->UpdateProgress(report);
      return;
    case State::Error: {
      DeregisterTransferOf(report);
      TransferNext();
      // Part transfers send coded records; the job gets the cause and the record's fatal flag.
      Error cause("part transfer failed");
      bool fatal = false;
      if (report.Error) {
        fatal = report.Error->IsFatal();
        // A coded record with a cause passes on its cause; otherwise the record itself is passed.
        // The fatal flag is always the record's.
        cause = report.Error->IsCoded() && report.Error->Cause() ? *report.Error->Cause()
                                                                 : *report.Error;
      }
      job->SetFailedFilePart(report.ID, cause, fatal);
      return;
    }
    default:
      return;
  }
}

}  // namespace tandrel::transfer
