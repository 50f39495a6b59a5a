/*
 * Scans a job log's text for entries, which are lines starting with a 20-character time stamp, and
 * reads two things back. One is the per-file failure reason from the "[ERROR] " line right after
 * an outcome entry, plus any later lines that are not entries. The other is the figures of the
 * first well-formed "Resuming:" entry. Both accept CRLF line ends and skip lines that do not fit.
 */
#include "cli/job_log.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace tandrel::cli {
namespace {

// "2026/12/15 12:00:00 ": the prefix of every entry of a job log.
bool StartsEntry(std::string_view line) {
  // kShape is 20 characters long, so this check keeps the loop inside the line; 'd' takes any
  // digit, and every other character must match exactly.
  if (line.size() < 20) return false;
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> FailureReasons(std::string_view LogText) {
  // The whole text is split into lines first, with any trailing '\r' removed, so that an entry can
  // be paired with the line after it.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < LogText.size();) {
    size_t end = LogText.find('\n', start);
    if (end == std::string_view::npos) end = LogText.size();
    std::string_view line = LogText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::map<std::string, std::string> reasons;
  static constexpr std::string_view kId = "| ID: ";
  static constexpr std::string_view kError = "[ERROR] ";
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // An entry with no following "[ERROR] " line, or with no "| ID: " part, gives no reason.
    if (!StartsEntry(lines[i]) || !lines[i + 1].starts_with(kError)) continue;
    size_t at = lines[i].find(kId);
    if (at == std::string_view::npos) continue;
    std::string_view rest = lines[i].substr(at + kId.size());
    // The ID ends at the first " | " and the path is everything after it, so a path that itself
    // contains " | " stays whole.
    size_t sep = rest.find(" | ");
    std::string assetId(rest.substr(0, sep));
    std::string path(sep == std::string_view::npos ? "" : rest.substr(sep + 3));
    std::string reason(lines[i + 1].substr(kError.size()));
    // A reason may go on over lines of its own until the next entry.
    for (size_t k = i + 2; k < lines.size() && !StartsEntry(lines[k]); ++k) {
      if (!lines[k].empty()) reason += "; " + std::string(lines[k]);
    }
    if (!path.empty()) reasons[path] = reason;
    if (!assetId.empty()) reasons[assetId] = reason;
  }
  return reasons;
}

std::optional<Resumed> ResumedFrom(std::string_view logText) {
  static constexpr std::string_view kResuming = "Resuming: ";
  for (size_t start = 0; start < logText.size();) {
    size_t end = logText.find('\n', start);
    if (end == std::string_view::npos) end = logText.size();
    std::string_view line = logText.substr(start, end - start);
    start = end + 1;
    // StartsEntry guarantees at least 20 characters, so substr(20) is in range; the start can be
    // tested before the '\r' is stripped.
    if (!StartsEntry(line) || !line.substr(20).starts_with(kResuming)) continue;
    Resumed r;
    r.line = std::string(line.substr(20));
    if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
    long long files = 0, bytes = 0, total = 0;
    char tail = 0;
    // All four conversions must succeed, including a character after "byte". Otherwise the entry
    // is skipped and the search goes on; the first entry that fits is returned.
    if (std::sscanf(r.line.c_str(), "Resuming: %lld files already here, %lld of %lld byte%c",
                    &files, &bytes, &total, &tail) != 4) {
      continue;
    }
    r.files = files;
    r.bytes = bytes;
    r.totalBytes = total;
    return r;
  }
  return std::nullopt;
}

}  // namespace tandrel::cli
