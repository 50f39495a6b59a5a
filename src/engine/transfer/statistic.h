// Statistic: the item counters of one job and the summary that ends the job log (the host's form
// of the counters is protocol::Statistics, filled in bridge/progress_records.h). Values: safe to
// use from any task.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/transfer/state.h"

namespace tandrel::transfer {

class JobItem;

struct Statistic {
  int64_t Pending = 0;
  int64_t Started = 0;  // never raised; not written
  int64_t Downloading = 0;
  int64_t Uploading = 0;  // uploading and parts-complete, for both directions
  int64_t Complete = 0;
  int64_t FolderCreated = 0;
  int64_t Verified = 0;
  std::vector<std::string> Unverified;  // asset IDs (uploads) or local paths; not written
  int64_t Error = 0;
  int64_t Canceled = 0;
  int64_t Total = 0;
  int64_t TotalFolder = 0;


  // The multi-line summary of the job log; unverified items are listed by `name` of their entry
  // (their entry itself when empty).
  std::string PrettyPrint(TransferType transferType,
                          const std::function<std::string(const std::string&)>& name = {}) const;
};

// The bytes moved by `items` (folders included) and their counters by state. Reads each item
// through its own locked operations; the job calls it under its lock (job, then item).
std::pair<int64_t, Statistic> GetStatistics(std::span<const std::shared_ptr<JobItem>> items,
                                            TransferType transferType);

}  // namespace tandrel::transfer
