// Manager: runs every job of one direction (the process has a download and an upload manager).
//
// It keeps the jobs in the host's order, schedules their parts over a bounded number of concurrent
// transfer tasks, shares one bandwidth pool among those tasks and runs the single progress loop
// through which every part report passes on its way to the job that owns the part.
//
// Scheduling: a pass starts transfers one by one while fewer than maxConcurrency run, or while
// the running transfers together hold less than 5 MiB (so many small files move in parallel), up
// to a hard ceiling of running transfers. Parts are taken in strict job order: as long as the
// first job has a ready part no later job gets one; paused jobs are passed over; complete or
// canceled jobs leave the order. Passes run when a job queues parts, after every finished
// transfer, on an interval (4 s by default) and never two at once: a pass asked for while one
// runs makes it go round again. A pass never waits for the service: jobs prepare parts that need
// it (URL renewal, asset creation) on tasks of their own and ask for a pass when they are ready.
//
// Bookkeeping: every started transfer is registered with its part's length and released exactly
// once with that length — by its final report (complete, canceled, error) or, for a transfer that
// ended without one, when its task returns — whatever the reports say and whether or not the job
// still exists.
//
// Concurrency: every public operation may be called from any task. mutex_ guards the job table,
// the running transfers and the consumer; it is taken exclusively, and held
// while jobs are created and get their consumer (lock order: manager, then job). The job order
// has its own leaf lock and is walked without mutex_, but it is changed only under mutex_, with
// the table, so an ID's entry always belongs to the job the table holds under it. passMu_ guards only the pass flags. The
// progress loop calls the jobs' UpdateProgress and SetFailedFilePart outside mutex_; CancelJob
// runs the job's Cancel (which may block for seconds) outside mutex_ too, after the job has left
// the table and the order, so other jobs' transfers are not held up meanwhile.
//
// Ended jobs: a job that has finished, was aborted or canceled itself is no longer the manager's:
// lookups do not find it, cancel calls it unknown, and its ID names a new job when a request
// comes under it again.
//
// Realtime link: an upload manager is given its jobs' realtime link at assembly (realtime_link.h)
// and hands the link's messages to the subscribed jobs that are still live. It knows nothing of
// how the link is carried.
//
// Errors: CancelJob of an unknown ID gives "Job <ID> does not exist"; nothing else fails. Part
// failures reach the jobs as error reports.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/chan.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/task.h"
#include "common/time_source.h"
#include "engine/data/linked_list.h"
#include "engine/env/env.h"
#include "engine/httputils/bandwidth_pool.h"
#include "engine/transfer/job.h"
#include "engine/transfer/part_transfer.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/progress_consumer.h"
#include "engine/transfer/realtime_link.h"
#include "engine/transfer/state.h"

namespace tandrel::transfer {

// Makes the direction's job (parent context, job ID), with its driver and log bound in by the
// direction's planner.
using JobConstructor =
    std::function<std::shared_ptr<ManagedJob>(const ContextPtr& parent, const std::string& id)>;

struct ManagerOptions {
  // Period of the interval trigger; 0 or less never triggers.
  Duration triggerPeriod = std::chrono::seconds(4);
  // What the manager takes from its surroundings: the HTTP clients of part transfers and the
  // clock. Null: an environment of its own with the product's settings (NewEnv with no client
  // ID) and no HTTP client but its direction's when transferFilePart is empty.
  EnvPtr env;
  // The part transfer; empty means the direction's own (DownloadFilePartWith or
  // UploadFilePartWith, through the environment's client of that direction).
  PartTransferFunc transferFilePart;
  // The clock of the bandwidth pool and the interval trigger; null is the environment's.
  TimeSourcePtr clock;
  // Most transfers that run at once, whatever their size (at least the concurrency): the 5 MiB
  // rule alone would start one request per queued empty or tiny part.
  int64_t maxTransfers = 64;

  // The jobs' realtime link (uploads); null: none, and jobs go without.
  std::shared_ptr<RealtimeLink> realtime;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Running transfers that together hold less than this may always be joined by another.
  static constexpr int64_t kInFlightBytes = 5 * 1024 * 1024;
  // Part reports that may wait for the progress loop before a transfer waits with its own.
  static constexpr size_t kProgressBuffer = 1024;

  struct TransferCounts {
    int64_t count = 0;       // transfers running
    int64_t totalBytes = 0;  // the sum of their registered lengths
    bool operator==(const TransferCounts&) const = default;
  };

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const TransferType Type;

  // The job with `id`, made by `makeJob` and appended to the order when there is none yet (or only
  // one that has ended); either way it gets the manager's consumer.
  std::shared_ptr<ManagedJob> CreateJob(const ContextPtr& parent, const std::string& id,
                                        const JobConstructor& makeJob);
  // Takes the job out of the table and the order, then cancels it (blocking while it winds up).
  Result<void> CancelJob(const std::string& id);
  // Cancels every job in the table as CancelJob does, one after the other.
  void CancelAllJobs();
  std::shared_ptr<ManagedJob> GetJobByID(const std::string& id);
  void SetProgressConsumer(std::shared_ptr<ProgressConsumer> consumer);
  // Reorder the jobs; unknown IDs change nothing. Applies from the next pass.
  void MoveJobBefore(const std::string& id, const std::string& beforeID);
  void MoveJobAfter(const std::string& id, const std::string& afterID);
  // Bytes per second for the sum of this manager's transfers; takes effect on running transfers.
  void SetBandwidthThrottle(int64_t bytesPerSecond);
  void ResetBandwidthThrottle();
  // Pauses the job (it keeps its place and gets no parts); unknown IDs are ignored.
  void PauseJob(const std::string& id);

  // What runs now.
  TransferCounts TransfersStats();
  // The job order, one "<position> <ID>" line per job.
  std::string JobOrder() { return jobQueue_.String(); }
  const httputils::BandwidthPoolPtr& ThrottlePool() const { return throttlePool_; }
  // The environment the manager was made with (never null).
  const EnvPtr& Environment() const { return env_; }

  // The jobs' realtime link, or null. The manager shuts it down when it goes.
  const std::shared_ptr<RealtimeLink>& Realtime() const { return realtime_; }

 private:
  friend std::shared_ptr<Manager> NewManager(int64_t, TransferType, ManagerOptions);

  struct RunningTransfer {
    std::string key;  // job ID and part ID
    int64_t length = 0;
    bool released = false;  // guarded by mutex_
  };

  Manager(int64_t concurrency, TransferType type, ManagerOptions options);
  void start();

  void TriggerTransferAtInterval(Duration period);
  // Asks for a scheduling pass: starts one, or makes the running one go round again.
  void TransferNext();
  void RunPasses();
  // Starts one transfer when the limits and the job order allow; false when none was started.
  bool StartOne();
  std::shared_ptr<FilePart> NextFilePartOfAnyJob();
  // Under mutex_: the job with `id`, or nullptr. A job that has ended leaves the table and the
  // order here.
  std::shared_ptr<ManagedJob> LiveJobLocked(const std::string& id) REQUIRES(mutex_);
  // Takes `id` out of the job order and the table for the complete job `ended` (nullptr: one no
  // longer in the table), unless a new job has been created under that ID since the caller looked.
  void DropFromOrder(const std::string& id, const ManagedJob* ended) EXCLUDES(mutex_);
  void HandleProgress();
  void HandleReport(const PartProgress& report);

  std::shared_ptr<RunningTransfer> RegisterTransfer(const FilePart& part);
  // Releases `t` unless it was released before; true when this call released it.
  bool DeregisterTransfer(const std::shared_ptr<RunningTransfer>& t);
  // Releases the oldest unreleased transfer of the report's part, if any.
  bool DeregisterTransferOf(const PartProgress& report);
  bool ReleaseLocked(const std::shared_ptr<RunningTransfer>& t) REQUIRES(mutex_);

  const EnvPtr env_;
  const int64_t maxConcurrency_;
  const int64_t maxTransfers_;
  const Duration triggerPeriod_;
  const TimeSourcePtr clock_;
  const PartTransferFunc transferFilePart_;
  const httputils::BandwidthPoolPtr throttlePool_;
  const std::shared_ptr<RealtimeLink> realtime_;
  // Buffered, so a transfer never waits for the progress loop to wake: its report is queued and
  // its task goes on (to its body, or back to the pool).
  Chan<PartProgress> progressChan_{kProgressBuffer};
  data::LinkedList jobQueue_;  // has its own lock
  ContextPtr ctx_;             // ends when the manager goes
  CancelFunc cancel_;
  WaitGroup tasks_;  // the progress loop and the interval trigger

  // The engine's lock order starts here: Manager::mutex_, then Job::mutex_, then an item's
  // (File::mutex_), then the leaf locks (queues, rates, the log table, the dispatcher).
  Mutex mutex_;
  TransferCounts transferring_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<ManagedJob>> jobs_ GUARDED_BY(mutex_);
  // Running transfers by job and part ID, oldest first.
  std::unordered_map<std::string, std::deque<std::shared_ptr<RunningTransfer>>> running_
      GUARDED_BY(mutex_);
  std::shared_ptr<ProgressConsumer> progressConsumer_ GUARDED_BY(mutex_);

  Mutex passMu_ ACQUIRED_AFTER(mutex_);  // a leaf: nothing else is taken while it is held
  bool passRunning_ GUARDED_BY(passMu_) = false;
  bool passAgain_ GUARDED_BY(passMu_) = false;
};

// A manager of `type` running at most `concurrency` large transfers at once. The part transfer is
// the direction's own through the environment's client, unless the options name one. The
// bandwidth is unlimited, the consumer a no-op one; the progress
// loop and the interval trigger start at once and run until the manager is destroyed.
std::shared_ptr<Manager> NewManager(int64_t concurrency, TransferType type,
                                    ManagerOptions options = {});

}  // namespace tandrel::transfer
