// The host side of one `tandrel` run: starts the helper, wakes it with the preferences, hands
// over the credentials, starts the one transfer the command line asks for and follows its events
// to the end, showing them as the output mode says. Ctrl-C (and SIGTERM) cancel the job through
// the helper's cancel command and wait for its final progress; a second Ctrl-C stops at once.
//
// Everything runs on the calling thread: one poll loop over the helper's output, its log, the
// keys and the signals. Not thread-safe; one Host per run.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli/options.h"

namespace tandrel::cli {

// Exit statuses of `tandrel`.
enum ExitStatus : int {
  kExitOk = 0,           // everything transferred (verified, or complete where no check exists)
  kExitPartial = 1,      // the job ran; some files failed or the helper canceled it
  kExitUsage = 2,        // the command line is wrong
  kExitFailed = 3,       // the transfer could not run: refused, or the helper failed
  kExitUnsupported = 4,  // the helper does not know the command
  kExitCanceled = 130,   // the user canceled
};

// What the run takes from the process besides the options (gathered by main, so that the host
// itself reads no environment).
struct HostEnvironment {
  std::string helperPath;
  std::string token, refreshToken;  // secrets: sent to the helper only, never shown
  std::string reviewLinkPassword;   // secret
  std::string proxyPassword;        // secret
  std::string defaultLogDir;        // job logs of uploads when --log-dir is not given
  bool stdoutTerminal = false;
  bool stdinTerminal = false;
  bool colorAllowed = false;  // a terminal, and neither NO_COLOR nor --no-color
  std::string version;        // sent in "wakeup"
};

// The variables that carry secrets; the helper's environment goes without them.
inline const std::vector<std::string> kSecretVariables = {
    "TANDREL_TOKEN", "TANDREL_REFRESH_TOKEN", "TANDREL_REVIEW_LINK_PASSWORD",
    "TANDREL_PROXY_PASSWORD"};

// Runs the transfer and returns the exit status.
int RunHost(const Options& options, const HostEnvironment& env);

// A job log file name: the job name made safe for a file name, a time stamp, the suffix when
// there is one, and ".log".
std::string LogFileName(const std::string& jobName, const std::string& suffix = "");

}  // namespace tandrel::cli
