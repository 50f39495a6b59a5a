// ProgressHandler: the engine's progress consumer in the helper. It forwards job progress to the
// host as "job-progress" events and item progress as "track-file-progress" events, drops the
// progress of folders, and lets at most one item record per asset through every 500 ms while the
// asset's bytes move; every other state, and the record that reaches the full size, pass at once.
//
// Called by both managers' jobs from many tasks at once. The mutex guards the table of last send
// times only; sends happen after it is released. Records are handed over with their transfer rate
// values fixed at that moment (they are encoded later, on the send task).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "bridge/notice.h"
#include "bridge/progress_records.h"
#include "common/context.h"
#include "common/json.h"
#include "common/mutex.h"
#include "engine/transfer/progress_consumer.h"

namespace tandrel::bridge {

class ProgressHandler : public transfer::ProgressConsumer {
 public:
  static constexpr auto kItemProgressInterval = std::chrono::milliseconds(500);

  explicit ProgressHandler(
      SendFunc ipcSend, std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : ipcSend_(std::move(ipcSend)), now_(std::move(now)) {}

  void OnItemProgress(const transfer::ItemProgress& progress) override;
  void OnJobProgress(const transfer::JobProgress& progress) override;

 private:
  SendFunc ipcSend_;
  std::function<Clock::time_point()> now_;
  Mutex mu_;  // a leaf: nothing is called while it is held
  std::map<std::string, Clock::time_point> lastProgressSentBy_ GUARDED_BY(mu_);
};

}  // namespace tandrel::bridge
