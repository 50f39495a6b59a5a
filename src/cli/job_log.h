// What the CLI reads back from a finished job's log: the reasons of failed files, and what a
// resumed job took over from its interrupted run.
//
// Reasons of failed files. The helper reports a file's
// failure to the host only as the state "error"; its job log holds the reason on the line after
// the file's outcome line:
//
//   2026/12/15 12:00:00 ❌ Error                | ID: <asset> | <path>
//   [ERROR] <reason, possibly over several lines>
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::cli {

// Reasons keyed by path and by asset ID; the last outcome of a file wins.
std::map<std::string, std::string> FailureReasons(std::string_view LogText);

// A job that went on from an interrupted run of the same command writes, once planned:
//
//   2026/12/15 12:00:00 Resuming: <N> files already here, <X> of <Y> bytes
struct Resumed {
  std::string line;  // from "Resuming:" on
  int64_t files = 0;
  int64_t bytes = 0;  // reused, not moved by this run
  int64_t totalBytes = 0;
};
std::optional<Resumed> ResumedFrom(std::string_view logText);

}  // namespace tandrel::cli
