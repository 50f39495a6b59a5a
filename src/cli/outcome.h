// How a `tandrel` run ended, judged from what it saw: the exit status and which account of the
// end the person gets. Pure; the host loop gathers the facts and prints the account.
#pragma once

#include "protocol/answers.h"

namespace tandrel::cli {

// What the run saw by its end.
struct RunFacts {
  bool hardStop = false;        // a second Ctrl-C: the helper was stopped
  bool refused = false;         // the command could not run (a refusal or a failed response)
  bool jobFinished = false;     // the job's final progress arrived
  bool canceling = false;       // a cancel was asked for
  bool canceledByUser = false;  // ... by the person (Ctrl-C, SIGTERM, the `c` key)
  protocol::JobEvent job{};     // the job's last progress
};

enum class Ending {
  kStopped,            // hard stop
  kRefused,            // the transfer could not run (registered no files, or never finished)
  kFinished,           // the job reported its end
  kCancelUnconfirmed,  // canceled, but the helper did not confirm in time
  kHelperEnded,        // the helper ended without finishing the job
};

struct Outcome {
  Ending ending;
  int status;  // ExitStatus
};

// A refused command registers no files, so a refusal with files is judged by its files; a job
// that finished is judged by its counters.
Outcome JudgeRun(const RunFacts& f);

}  // namespace tandrel::cli
