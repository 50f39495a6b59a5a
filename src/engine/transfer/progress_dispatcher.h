// ProgressDispatcher: hands one job's progress records to its consumer, one at a time, on a task
// of the job's own.
//
// A consumer that blocks (a host that reads slowly) therefore holds up one task per job, never a
// growing number of them. Records wait in order; while they wait:
//   - a byte-progress record of an item (uploading or downloading, bytes below size) replaces the
//     item's earlier byte-progress record that is still waiting;
//   - job records asked for with RequestJob are built only when their turn comes, at most once per
//     interval, so that requests made meanwhile collapse into one fresh record;
//   - a job record older (by build sequence) than one already handed over is dropped.
// Every other record (every change of an item's state, and the job's pause, completion, cancel
// and abort records) is handed over.
//
// Any task may post. mu_ guards the queue and the bookkeeping; it is a leaf lock and is never held
// while a consumer or a builder runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/context.h"
#include "common/mutex.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/progress_consumer.h"

namespace tandrel::transfer {

class ProgressDispatcher : public std::enable_shared_from_this<ProgressDispatcher> {
 public:
  struct BuiltJobProgress {
    std::shared_ptr<ProgressConsumer> consumer;
    JobProgress record;
    uint64_t seq = 0;  // build order within the job
  };
  // Builds the job record when its turn comes; nothing when the job no longer reports.
  using JobBuilder = std::function<std::optional<BuiltJobProgress>()>;

  explicit ProgressDispatcher(Duration jobMinInterval) : jobMinInterval_(jobMinInterval) {}

  void PostItem(std::shared_ptr<ProgressConsumer> consumer, ItemProgress record);
  void PostJob(std::shared_ptr<ProgressConsumer> consumer, JobProgress record, uint64_t seq);
  // Asks for a job record built by `build` (the latest request's builder is used).
  void RequestJob(JobBuilder build);

 private:
  struct Entry {
    std::shared_ptr<ProgressConsumer> consumer;
    std::variant<ItemProgress, JobProgress> record;
    uint64_t jobSeq = 0;
    std::string key;  // item key of a byte-progress record, else empty
  };

  void StartLocked() REQUIRES(mu_);
  void drain();
  void OnTimer();

  const Duration jobMinInterval_;
  Mutex mu_;  // a leaf lock: consumers and builders are called after it is released
  std::deque<Entry> pending_ GUARDED_BY(mu_);
  uint64_t frontSeq_ GUARDED_BY(mu_) = 0;  // position number of pending_.front()
  std::unordered_map<std::string, uint64_t> waitingBytes_ GUARDED_BY(mu_);  // item key → position
  JobBuilder jobBuilder_ GUARDED_BY(mu_);  // a requested job record
  Clock::time_point lastJobBuild_ GUARDED_BY(mu_){};
  uint64_t lastJobSeq_ GUARDED_BY(mu_) = 0;  // newest job record handed over
  bool running_ GUARDED_BY(mu_) = false;     // a drain task runs
  bool timerArmed_ GUARDED_BY(mu_) = false;
};

}  // namespace tandrel::transfer
