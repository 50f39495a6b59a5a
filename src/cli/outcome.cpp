/*
 * Maps what a run saw to its ending and exit status by fixed priority. A hard stop comes first,
 * then a refusal with no files or no final progress, then the finished job's counters, then an
 * unconfirmed cancel.
 */
#include "cli/outcome.h"

#include "cli/host.h"

namespace tandrel::cli {

Outcome JudgeRun(const RunFacts& f) {
  const auto& s = f.job.stats;
  if (f.hardStop) return {Ending::kStopped, kExitCanceled};
  if (f.refused && (s.Total == 0 || !f.jobFinished)) return {Ending::kRefused, kExitFailed};
  if (f.jobFinished) {
    if (f.canceledByUser && (f.job.isCanceled || s.Canceled > 0)) {
      return {Ending::kFinished, kExitCanceled};
    }
    if (f.job.isCanceled || s.Error > 0 || s.Canceled > 0) return {Ending::kFinished, kExitPartial};
    return {Ending::kFinished, kExitOk};
  }
  if (f.canceling) return {Ending::kCancelUnconfirmed, kExitCanceled};
  return {Ending::kHelperEnded, kExitFailed};
}

}  // namespace tandrel::cli
