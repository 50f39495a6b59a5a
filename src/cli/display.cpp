/*
 * Renders a job for the terminal: the live block of lines redrawn while files move, a one-line
 * outcome per finished file and the closing report. Widths are counted in code points, and Fit
 * cuts text to a column budget with a trailing "...". Colour codes are added only when the style
 * enables colour, so the text is plain otherwise. Names and reasons from the helper pass through
 * EscapeControls before they are printed.
 */
#include "cli/display.h"

#include <algorithm>

#include "cli/human.h"
#include "common/format.h"

namespace tandrel::cli {
namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

std::string Paint(const Style& style, const char* code, std::string_view text) {
  if (!style.color) return std::string(text);
  // Each painted piece ends with a reset, so colour never runs into the text that follows.
  return std::string(code) + std::string(text) + kReset;
}

// Code points up to `n`, as bytes.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    uint32_t cp;
    size_t len = Utf8Decode(s, i, &cp);
    // An undecodable byte (length 0) still advances one byte and counts as one code point, so the
    // loop always ends.
    i += len ? len : 1;
  }
  return i;
}

// `aligned`: fixed-width columns, so that the file lines stay aligned as their figures change.
std::string Figures(int64_t bytes, int64_t total, double rate, double eta, bool moving,
                    bool aligned) {
  // Aligned, a file line reads like "42% <size padded to 10> / <size padded to 10>", keeping
  // columns steady as figures change.
  std::string text = Sprintf(aligned ? "%s %10s / %-10s" : "%s  %s / %s",
                             FormatPercent(bytes, total).c_str(), FormatSize(bytes).c_str(),
                             FormatSize(total).c_str());
  if (moving) {
    // At zero rate there is no estimate, so "-" is shown instead of a time.
    std::string left = rate > 0 ? FormatEta(eta) : "-";
    text += Sprintf(aligned ? " %12s  ETA %-6s" : "  %s  ETA %s", FormatRate(rate).c_str(),
                    left.c_str());
  }
  return text;
}

const char* StateColor(std::string_view state) {
  if (state == "verified" || state == "complete") return kGreen;
  if (state == "error") return kRed;
  return kYellow;
}

}  // namespace

std::string Fit(std::string_view text, int width) {
  // For example, Fit("abcdefgh", 6) gives "abc..."; with a width of 3 or less the text is cut
  // without an ellipsis.
  if (width <= 0) return "";
  auto w = static_cast<size_t>(width);
  if (CodePoints(text) <= w) return std::string(text);
  if (w <= 3) return std::string(text.substr(0, PrefixBytes(text, w)));
  return std::string(text.substr(0, PrefixBytes(text, w - 3))) + "...";
}

std::vector<std::string> LiveLines(const JobView& view, const LiveState& state,
                                   const Style& style) {
  std::vector<std::string> lines;
  const protocol::JobEvent& job = view.job();
  const auto& s = job.stats;
  double rate = job.transferRate ? job.transferRate->bytesPerSecond : 0;
  double eta = job.transferRate ? job.transferRate->remainingTime : -1;
  // A complete job with zero total bytes is drawn as 1 of 1, so its bar shows full rather than
  // empty; the figures still show the real counts.
  int64_t total = job.isComplete && job.totalBytes == 0 ? 1 : job.totalBytes;
  int64_t done = job.isComplete && job.totalBytes == 0 ? 1 : job.bytes;
  std::string head =
      state.verb + " " + EscapeControls(job.jobName.empty() ? view.JobId() : job.jobName);
  std::string figures = std::string(" ").append(Bar(done, total, 20)) + " " +
                        Figures(job.bytes, job.totalBytes, rate, eta, !view.finished(), false);
  // The head keeps at least 10 columns; on a narrow terminal the figures are cut instead.
  int headWidth = std::max(10, style.width - static_cast<int>(CodePoints(figures)));
  lines.push_back(Paint(style, kBold, Fit(head, headWidth)) +
                  Fit(figures, style.width - static_cast<int>(CodePoints(Fit(head, headWidth)))));

  auto moving = view.Moving();
  // At most `maxFiles` rows are drawn; the rest are summed up in one "... and N more" line.
  size_t shown = std::min(moving.size(), state.maxFiles);
  for (size_t i = 0; i < shown; ++i) {
    const FileRow& row = *moving[i];
    std::string tail = std::string(" ").append(Bar(row.bytes, row.size, 10)) + " " +
                       Figures(row.bytes, row.size, row.bytesPerSecond, row.remainingSeconds,
                               true, true);
    if (row.retryCount > 0) tail += Sprintf("  retry %lld", static_cast<long long>(row.retryCount));
    int nameWidth = std::max(8, style.width - 2 - static_cast<int>(CodePoints(tail)));
    std::string name = Fit(view.DisplayName(row.path), nameWidth);
    // Padding the name to `nameWidth` puts every row's bar in the same column.
    name += std::string(nameWidth - std::min<size_t>(nameWidth, CodePoints(name)), ' ');
    lines.push_back(Fit("  " + name + tail, style.width));
  }
  if (moving.size() > shown) {
    lines.push_back(Sprintf("  ... and %zu more", moving.size() - shown));
  }

  std::string status =
      Sprintf("  files %lld/%lld  verified %lld  failed %lld  canceled %lld  limit %s",
              static_cast<long long>(s.Verified + s.Complete + s.Error + s.Canceled),
              static_cast<long long>(s.Total), static_cast<long long>(s.Verified),
              static_cast<long long>(s.Error), static_cast<long long>(s.Canceled),
              state.limitText.c_str());
  // While canceling, the key hint is replaced by "canceling...".
  if (state.canceling) {
    status += "  canceling...";
  } else if (state.keys) {
    status += "  (+/- limit, u unlimited, c cancel)";
  }
  lines.push_back(Fit(status, style.width));
  return lines;
}

std::string OutcomeLine(const JobView& view, const FileRow& row, const Style& style) {
  std::string word = row.state == "error" ? "failed" : row.state;
  // Words are padded to nine columns ("failed" plus three spaces); longer words get a single
  // space.
  std::string padded = word + std::string(word.size() < 9 ? 9 - word.size() : 1, ' ');
  return Paint(style, StateColor(row.state), padded) + " " + view.DisplayName(row.path) + "  " +
         FormatSize(row.size);
}

std::vector<std::string> ReportLines(const JobView& view, const ReportInput& in,
                                     const Style& style) {
  std::vector<std::string> lines;
  const protocol::JobEvent& job = view.job();
  const auto& s = job.stats;
  std::string outcome;
  // A cancel by the user is reported as such, even when files also failed.
  if (in.canceledByUser) {
    outcome = Paint(style, kYellow, "canceled");
  } else if (s.Error > 0 || s.Canceled > 0 || job.isCanceled) {
    outcome = Paint(style, kRed, "finished with failures");
  } else {
    outcome = Paint(style, kGreen, "done");
  }
  lines.push_back(EscapeControls(in.title) + ": " + outcome);
  // Bytes an interrupted run left were not moved now.
  const int64_t moved = std::max<int64_t>(0, job.bytes - in.reusedBytes);
  double rate = in.seconds > 0 ? static_cast<double>(moved) / in.seconds : 0;
  std::string counts = Sprintf(
      "  %lld verified, %lld completed unverified, %lld failed, %lld canceled (%lld files",
      static_cast<long long>(s.Verified), static_cast<long long>(s.Complete),
      static_cast<long long>(s.Error), static_cast<long long>(s.Canceled),
      static_cast<long long>(s.Total));
  if (s.TotalFolder > 0) counts += Sprintf(", %lld folders", static_cast<long long>(s.TotalFolder));
  lines.push_back(counts + ")");
  lines.push_back("  " + FormatSize(job.bytes) + " of " + FormatSize(job.totalBytes) + " in " +
                  FormatEta(in.seconds) + " (" + FormatRate(rate) + ")");
  if (!in.resumed.empty()) lines.push_back("  " + EscapeControls(in.resumed));
  auto reasonOf = [&](const FileRow& row) -> std::string {
    // The reason is looked up by the escaped path, then the raw path, then the asset ID; the first
    // key found wins.
    for (const auto& key : {EscapeControls(row.path), row.path, row.assetId}) {
      if (auto it = in.reasons.find(key); it != in.reasons.end()) {
        return EscapeControls(it->second);
      }
    }
    return "";
  };
  // Unverified files are listed first, then failed ones with their reasons, then canceled ones.
  for (const auto* row : view.InState("complete")) {
    lines.push_back("  " + Paint(style, kYellow, "unverified ") + view.DisplayName(row->path));
  }
  for (const auto* row : view.InState("error")) {
    std::string reason = reasonOf(*row);
    lines.push_back("  " + Paint(style, kRed, "failed     ") + view.DisplayName(row->path) +
                    (reason.empty() ? "" : ": " + reason));
  }
  for (const auto* row : view.InState("canceled")) {
    lines.push_back("  " + Paint(style, kYellow, "canceled   ") + view.DisplayName(row->path));
  }
  if (!in.logPath.empty()) lines.push_back("  job log: " + EscapeControls(in.logPath));
  return lines;
}

}  // namespace tandrel::cli
