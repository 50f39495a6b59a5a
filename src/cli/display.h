// Text that `tandrel` shows for its job: the live block on a terminal (a job line, one line per
// moving file, a status line), the one-line outcome of a file, and the final report. Pure
// functions of a JobView; the caller decides where and when to write them. Every text from
// outside (names, paths, reasons, the job log's path) comes out with its control characters
// escaped (EscapeControls), so what the helper, the service or an edit list names can never act
// on the terminal.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/job_view.h"

namespace tandrel::cli {

struct Style {
  bool color = false;  // ANSI colors
  int width = 80;      // every line is cut to this many columns
};

struct LiveState {
  std::string verb;       // "Downloading", "Uploading", "Conforming"
  std::string limitText;  // "unlimited", "100 Mbit/s"
  bool canceling = false;
  bool keys = false;  // show the key hints
  size_t maxFiles = 8;
};

// The live block, one string per line (no line ends).
std::vector<std::string> LiveLines(const JobView& view, const LiveState& state, const Style& style);

// "verified  Reel/intro.mov  3.0 MiB" and the like.
std::string OutcomeLine(const JobView& view, const FileRow& row, const Style& style);

struct ReportInput {
  std::string title;                          // "Download \"Demo Reel\""
  // Failure reasons by path or asset ID, as the job log writes them (paths escaped).
  std::map<std::string, std::string> reasons;
  std::string logPath;                        // empty: not known
  bool canceledByUser = false;
  double seconds = 0;  // the job's duration
  // The job log's "Resuming: ..." line of a job that went on from an interrupted run (empty: it
  // started afresh), and the bytes it took over, which the rate leaves out.
  std::string resumed{};
  int64_t reusedBytes = 0;
};

// The final report: a summary line, what was resumed, the failed and canceled files with
// reasons, the job log.
std::vector<std::string> ReportLines(const JobView& view, const ReportInput& in, const Style& style);

// `text` cut to `width` columns (code points), "..." marking the cut.
std::string Fit(std::string_view text, int width);

}  // namespace tandrel::cli
