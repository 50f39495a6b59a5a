// ProgressConsumer: where jobs hand their item and job progress (the host-facing handler in the
// helper, a no-op until a manager gets a real one).
//
// Hand-overs of one job come one at a time, from a task of the job's own and never under an
// engine lock, in the order they were dispatched; hand-overs of different jobs may come at once.
// A consumer may block (a host that reads slowly): the job's later records then wait, and while
// they wait an item's intermediate byte-progress records and the job's intermediate records are
// replaced by newer ones; every state change still arrives. The records are the consumer's own
// copies, but their TransferRate is shared with a live file or job: a consumer that encodes later
// takes WithFrozenRate() first.
#pragma once

#include <memory>

#include "engine/transfer/progress.h"

namespace tandrel::transfer {

class ProgressConsumer {
 public:
  virtual ~ProgressConsumer() = default;
  virtual void OnItemProgress(const ItemProgress& progress) = 0;
  virtual void OnJobProgress(const JobProgress& progress) = 0;
};

// A consumer that drops everything (shared, stateless).
std::shared_ptr<ProgressConsumer> NewNoopProgressConsumer();

}  // namespace tandrel::transfer
