// The command line of `tandrel`: one command (download, upload, conform) with its arguments and
// the options every command shares. Parsing is pure: it never touches the environment, the
// terminal or files, so that every rule can be tested with a table of argument lists.
//
//   tandrel [options] <command> [arguments and options]
//
// Options may come before or after the command, in long (--to DIR, --to=DIR) or short form
// (-t DIR); "--" ends the options. "--help" anywhere asks for the help of the command it follows
// (or of the program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tandrel::cli {

enum class Command { kNone, kDownload, kUpload, kConform };

enum class OutputMode { kAuto, kJson };

struct Options {
  Command command = Command::kNone;
  bool help = false;     // print the help of `command` (or of the program) and stop
  bool version = false;  // print the version and stop

  // Shared options.
  std::string helperPath;                 // --helper; empty: beside the tandrel binary
  OutputMode output = OutputMode::kAuto;  // --json passes the helper's events through
  int verbosity = 0;                      // -q: -1, -v: 1
  bool noColor = false;                   // --no-color (NO_COLOR in the environment too)
  int64_t limitMbps = 0;                  // --limit: megabits per second, 0 unlimited
  std::string conflict = "keep-both";     // --on-conflict
  std::string proxyMode;                  // --proxy-mode auto|none|server ("" = none)
  std::string proxyServer;                // --proxy-server URL (implies server)
  std::string proxyUser;                  // --proxy-user; its password comes from the environment
  std::string logDir;                     // --log-dir
  std::string jobName;                    // --job-name
  double probeSeconds = 5;                // --probe-timeout: how long to wait for a command check

  // Command arguments.
  std::vector<std::string> operands;  // asset IDs (download), paths (upload), edit list (conform)
  std::string to;                     // --to: local destination; empty: the current folder
  std::string folder;                 // --folder: service folder (upload, conform)
  std::string account;                // --account (conform)
  std::string rendition;              // --proxy: original, highest, lowest or a proxy name
  std::vector<std::string> exclude;   // --exclude (download)
  bool mhl = false;                   // --mhl: ASC MHL records of downloads
  std::string reviewLink;             // --review-link (download)
};

// Parses argv (without the program name). Errors are usage errors, worded for the user.
Result<Options> ParseArgs(const std::vector<std::string>& args);

// Help texts: of the program for Command::kNone, else of the command.
std::string HelpText(Command command);

std::string_view CommandName(Command command);

}  // namespace tandrel::cli
