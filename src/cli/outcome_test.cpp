/*
 * Runs JudgeRun over a table of named facts covering each ending and each status rule. Every case
 * checks both the ending and the status, and a failure prints the case's name.
 */
#include "cli/outcome.h"

#include <gtest/gtest.h>

#include "cli/host.h"

namespace tandrel::cli {
namespace {

TEST(JudgeRunTest, StatusAndAccountOfEachEnding) {
  protocol::JobEvent clean, failedFile, canceledFile, canceledJob;
  // Chained assignment gives three of the jobs two files each; canceledJob sets only its
  // isCanceled flag.
  clean.stats.Total = failedFile.stats.Total = canceledFile.stats.Total = 2;
  failedFile.stats.Error = 1;
  canceledFile.stats.Canceled = 1;
  canceledJob.isCanceled = true;
  struct Case {
    const char* name;
    RunFacts facts;
    Ending ending;
    int status;
  } cases[] = {
      {"hard stop wins",
       {.hardStop = true, .refused = true, .jobFinished = true},
       Ending::kStopped,
       kExitCanceled},
      {"refused, no files", {.refused = true, .jobFinished = true}, Ending::kRefused, kExitFailed},
      {"refused, never finished", {.refused = true, .job = clean}, Ending::kRefused, kExitFailed},
      {"refused, but files ran to the end",
       {.refused = true, .jobFinished = true, .job = clean},
       Ending::kFinished,
       kExitOk},
      {"all transferred", {.jobFinished = true, .job = clean}, Ending::kFinished, kExitOk},
      {"a file failed", {.jobFinished = true, .job = failedFile}, Ending::kFinished, kExitPartial},
      {"the helper canceled a file",
       {.jobFinished = true, .job = canceledFile},
       Ending::kFinished,
       kExitPartial},
      {"the person canceled",
       {.jobFinished = true, .canceledByUser = true, .job = canceledJob},
       Ending::kFinished,
       kExitCanceled},
      {"the person canceled, nothing was left",
       {.jobFinished = true, .canceledByUser = true, .job = clean},
       Ending::kFinished,
       kExitOk},
      {"cancel not confirmed", {.canceling = true}, Ending::kCancelUnconfirmed, kExitCanceled},
      {"the helper ended", {}, Ending::kHelperEnded, kExitFailed},
  };
  for (const auto& c : cases) {
    Outcome got = JudgeRun(c.facts);
    EXPECT_EQ(got.ending, c.ending) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
  }
}

}  // namespace
}  // namespace tandrel::cli
