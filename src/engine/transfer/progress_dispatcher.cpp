/*
 * Hands item and job records to consumers one at a time from a single drain task, which
 * StartLocked launches only when none runs and which ends once nothing is due. Entries get
 * ever-growing position numbers, and frontSeq_ is the front's, so waitingBytes_ can point at an
 * item's waiting byte record for in-place replacement. A requested job record is built inside
 * drain, unlocked, at most once per jobMinInterval_, with a timer resuming later; build sequences
 * drop job records older than one handed over.
 */
#include "engine/transfer/progress_dispatcher.h"

#include <exception>

#include "common/log.h"
#include "common/task.h"
#include "common/time_source.h"
#include "common/timer.h"

namespace tandrel::transfer {
namespace {

bool IsByteProgress(const ItemProgress& p) {
  // A record at its full size counts as a state change, so it never replaces a record and is never
  // replaced.
  return (p.State == State::Uploading || p.State == State::Downloading) && p.Bytes != p.Size;
}

// The host tells items apart by asset ID and path.
std::string ItemKey(const ItemProgress& p) { return p.AssetID + '\n' + p.Path; }

}  // namespace

void ProgressDispatcher::PostItem(std::shared_ptr<ProgressConsumer> consumer, ItemProgress record) {
  bool bytes = IsByteProgress(record);
  std::string key = ItemKey(record);
  MutexLock lock(mu_);
  auto it = waitingBytes_.find(key);
  if (bytes && it != waitingBytes_.end()) {
    // Position minus frontSeq_ gives the deque index; for example frontSeq_ 5 and position 7 is
    // pending_[2].
    Entry& waiting = pending_[it->second - frontSeq_];
    waiting.consumer = std::move(consumer);
    waiting.record = std::move(record);
    return;
  }
  if (bytes) {
    // The new entry goes at the back, so its position is frontSeq_ plus the current queue length.
    waitingBytes_[key] = frontSeq_ + pending_.size();
  } else if (it != waitingBytes_.end()) {
    waitingBytes_.erase(it);  // a later byte record must not overtake this state change
    key.clear();
  } else {
    key.clear();
  }
  pending_.push_back(Entry{std::move(consumer), std::move(record), 0, std::move(key)});
  StartLocked();
}

void ProgressDispatcher::PostJob(std::shared_ptr<ProgressConsumer> consumer, JobProgress record,
                                 uint64_t seq) {
  MutexLock lock(mu_);
  jobBuilder_ = nullptr;  // this record is newer than any requested one
  pending_.push_back(Entry{std::move(consumer), std::move(record), seq, {}});
  StartLocked();
}

void ProgressDispatcher::RequestJob(JobBuilder build) {
  MutexLock lock(mu_);
  jobBuilder_ = std::move(build);
  StartLocked();
}

void ProgressDispatcher::StartLocked() {
  if (running_) return;
  running_ = true;
  Go([self = shared_from_this()] { self->drain(); });
}

void ProgressDispatcher::OnTimer() {
  MutexLock lock(mu_);
  timerArmed_ = false;
  if (!pending_.empty() || jobBuilder_) StartLocked();
}

void ProgressDispatcher::drain() {
  for (;;) {
    std::shared_ptr<ProgressConsumer> consumer;
    std::variant<ItemProgress, JobProgress> record;
    {
      MutexLock lock(mu_);
      if (!pending_.empty()) {
        Entry e = std::move(pending_.front());
        pending_.pop_front();
        uint64_t position = frontSeq_++;
        if (!e.key.empty()) {
          auto it = waitingBytes_.find(e.key);
          // A later byte record of the same item may own the key by now, so the entry is erased
          // only while it still names this position.
          if (it != waitingBytes_.end() && it->second == position) waitingBytes_.erase(it);
        }
        if (e.jobSeq != 0) {
          if (e.jobSeq <= lastJobSeq_) continue;  // an older build than one handed over
          lastJobSeq_ = e.jobSeq;
        }
        consumer = std::move(e.consumer);
        record = std::move(e.record);
      } else if (jobBuilder_) {
        // The process's timer thread keeps real time.
        auto now = RealTimeSource()->Now();
        auto due = lastJobBuild_ + jobMinInterval_;
        if (now < due) {
          if (!timerArmed_) {
            timerArmed_ = true;
            // Only one timer is armed at a time; the task ends instead of sleeping, and OnTimer
            // restarts draining if work is still waiting.
            Timers::Schedule(due, [self = shared_from_this()] { self->OnTimer(); });
          }
          running_ = false;
          return;
        }
        JobBuilder build = std::move(jobBuilder_);
        jobBuilder_ = nullptr;
        lastJobBuild_ = now;
        // mu_ is released while the builder runs; a job record handed over meanwhile may be newer,
        // and the sequence check below then drops this build, as it does one without a consumer.
        lock.Unlock();
        std::optional<BuiltJobProgress> built = build();
        lock.Lock();
        if (!built || !built->consumer || built->seq <= lastJobSeq_) continue;
        lastJobSeq_ = built->seq;
        consumer = std::move(built->consumer);
        record = std::move(built->record);
      } else {
        running_ = false;
        return;
      }
    }
    // A throwing consumer is only logged and the loop goes on, so later records are still handed
    // over and running_ is not left set.
    try {
      if (auto* item = std::get_if<ItemProgress>(&record)) {
        consumer->OnItemProgress(*item);
      } else {
        consumer->OnJobProgress(std::get<JobProgress>(record));
      }
    } catch (const std::exception& e) {
      Log(std::string("progress consumer failed: ") + e.what());
    } catch (...) {
      Log("progress consumer failed");
    }
  }
}

}  // namespace tandrel::transfer
