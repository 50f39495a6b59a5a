// Reasons of failed files, read back from a finished job's log. The helper reports a file's
// failure to the host only as the state "error"; its job log holds the reason on the line after
// the file's outcome line:
//
//   2026/12/15 12:00:00 ❌ Error                | ID: <asset> | <path>
//   [ERROR] <reason, possibly over several lines>
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tandrel::cli {

// Reasons keyed by path and by asset ID; the last outcome of a file wins.
std::map<std::string, std::string> FailureReasons(std::string_view LogText);

}  // namespace tandrel::cli
