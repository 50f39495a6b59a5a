// Driver: what one transfer direction adds to the generic job.
//
// The job (job.h) runs items, parts, retries, completion, progress and cancel the same way for
// every direction. Wherever the work depends on the direction it calls its driver, and only
// there. A direction's planner makes one driver per job, binds into it whatever the direction
// needs (the service client, its planning settings), and hands it to the job, which owns it for
// its whole life. Downloads are the first driver (download/job.h); uploads are the second.
//
// A driver never holds a reference to its job: every call passes the job, whose public operations
// the driver may call freely. The job never calls its driver while it holds its own lock or an
// item's, so a driver may block where its operation says so.
//
// Operations, and the task each one runs on:
//
//  HandlePartReport  The manager's progress loop, one report at a time per manager, for reports
//                    in state started, uploading, downloading, complete or canceled of one of the
//                    job's files (error reports go to the job's part-failure handling, never
//                    here). Records the report on the file (File::RecordPartReport does what
//                    every direction needs) and makes the direction's changes, such as a size
//                    learnt from the storage's answer. Returns true when this report finished the
//                    file's last part: the job then starts VerifyFile. The job has already logged
//                    a first start; afterwards it hands the file's progress to the host, corrects
//                    its byte total when a started report changed the file's size, and
//                    dispatches its own progress. Must not wait for the service or read a whole
//                    file: every report of the manager waits behind it.
//
//  VerifyFile        A task of its own per file, started by the job when HandlePartReport
//                    returned true. May block (hashing, asking the service). Ends, on this task
//                    or later on any other, with exactly one call of job.OnFileVerification for
//                    the file, which completes it, transfers it again or fails it. Nothing is
//                    owed once the job has ended.
//
//  PrepareRetry      The task that reports a failed verification, before the job resets the file
//                    and queues its fresh parts for another attempt (a download removes the local
//                    file there).
//
//  PreparePart       One of the job's preparation tasks: never a scheduling pass and never under
//                    a lock. Called for a ready part that has no URL yet (an upload part whose
//                    asset does not exist; its file's other parts wait for the same asset) or
//                    whose URL the storage answered as expired (HasExpiredURL). May wait for the
//                    service as long as it takes; it should give up when the part's context ends.
//                    On success the part carries a usable URL; the job clears HasExpiredURL, puts
//                    the part back at the front of its queue and asks the manager for a pass.
//                    An error fails the part's file with that error. Parts of one job are
//                    prepared by at most Job::kMaxPreparing tasks at once, parts of one file
//                    included: a driver that must ask the service once for many parts serialises
//                    that itself (the download file's renewal lock does). Meanwhile the job's
//                    other parts, and every other job's, keep moving.
//
//  OnItemsEnded      Once per job, when every item has ended and no more will come, before the job
//                    writes its summary, closes its log and sends its final progress: on the task
//                    whose outcome finished the last item (a verification task, the manager's
//                    progress loop or the planner), with no lock held. The job's log is still
//                    open. Not called for a job that was canceled or aborted. Keep it brief: the
//                    final progress waits for it.
//
//  OnRealtimeMessage The realtime link's delivery tasks, possibly several at once, for a message
//                    on a channel the job subscribed to. Directions without realtime updates
//                    ignore it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "engine/transfer/file.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/progress.h"

namespace tandrel::transfer {

class Job;

// A message of the realtime link for a job: the channel's topic, the event's name and the payload
// exactly as received (JSON text, not decoded; the driver decodes the form it expects).
struct RealtimeMessage {
  std::string Topic;
  std::string Event;
  std::string RawPayload;
};

class Driver {
 public:
  virtual ~Driver() = default;

  virtual bool HandlePartReport(Job& job, File& file, const PartProgress& report) = 0;
  virtual void VerifyFile(Job& job, const std::shared_ptr<File>& file) = 0;
  virtual void PrepareRetry(Job& job, File& file) = 0;
  virtual Result<void> PreparePart(Job& job, FilePart& part) = 0;
  virtual void OnRealtimeMessage(Job& job, const RealtimeMessage& message) = 0;
  virtual void OnItemsEnded(Job& /*job*/) {}
  // How the job's summary names an item moved but not verified, given its entry (a local path or
  // an asset ID): something a person can find it by. The entry itself by default.
  virtual std::string UnverifiedItemName(const std::string& entry) const { return entry; }
};

}  // namespace tandrel::transfer
