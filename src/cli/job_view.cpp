/*
 * Folds the helper's job and file events for one job ID into the state the display reads: the last
 * job event kept whole, and one row per file path updated in place. The order in which paths were
 * first reported is kept beside the map. OnFile hands back a row only on the event that moves it
 * into an outcome state.
 */
#include "cli/job_view.h"

#include "common/format.h"

namespace tandrel::cli {

// Trailing slashes are dropped but a lone "/" is kept, so "/d/" and "/d" act alike in DisplayName.
JobView::JobView(std::string jobId, std::string baseDir)
    : jobId_(std::move(jobId)), baseDir_(std::move(baseDir)) {
  while (baseDir_.size() > 1 && baseDir_.back() == '/') baseDir_.pop_back();
}

bool JobView::OnJob(const protocol::JobEvent& e) {
  if (e.jobId != jobId_) return false;
  started_ = true;
  job_ = e;
  return true;
}

const FileRow* JobView::OnFile(const protocol::FileEvent& e) {
  if (e.jobId != jobId_ || e.isFolder) return nullptr;
  auto [it, added] = files_.try_emplace(e.path);
  if (added) order_.push_back(e.path);
  FileRow& row = it->second;
  // This is compared before the row is overwritten, so a repeated "error" event for the same path
  // returns no row the second time.
  bool changed = row.state != e.state;
  row.path = e.path;
  // An event with an empty asset ID or a zero size keeps the earlier value; without a rate the
  // rate fields fall back to 0 and -1.
  if (!e.assetId.empty()) row.assetId = e.assetId;
  row.state = e.state;
  row.bytes = e.bytes;
  if (e.size > 0) row.size = e.size;
  row.retryCount = e.retryCount;
  row.bytesPerSecond = e.transferRate ? e.transferRate->bytesPerSecond : 0;
  row.remainingSeconds = e.transferRate ? e.transferRate->remainingTime : -1;
  if (changed && (e.state == "verified" || e.state == "error" || e.state == "canceled")) {
    return &row;
  }
  return nullptr;
}

bool JobView::finished() const {
  if (!started_) return false;
  if (job_.isComplete) return true;
  const auto& s = job_.stats;
  // A canceled job counts as finished only once no file is pending, downloading or uploading.
  return job_.isCanceled && s.Pending == 0 && s.Downloading == 0 && s.Uploading == 0;
}

std::vector<const FileRow*> JobView::Moving() const {
  std::vector<const FileRow*> rows;
  for (const auto& path : order_) {
    const FileRow& row = files_.at(path);
    if (row.state == "started" || row.state == "downloading" || row.state == "uploading" ||
        row.state == "parts-complete") {
      rows.push_back(&row);
    }
  }
  return rows;
}

std::vector<const FileRow*> JobView::InState(std::string_view state) const {
  std::vector<const FileRow*> rows;
  for (const auto& path : order_) {
    const FileRow& row = files_.at(path);
    if (row.state == state) rows.push_back(&row);
  }
  return rows;
}

std::string JobView::DisplayName(const std::string& path) const {
  std::string_view shown = path;
  // The character after the base must be '/', so "/data2/x" is not taken as inside "/data". A path
  // equal to the base, or the base plus only a slash, is shown whole. With base "/", ordinary
  // paths fail this test and the next branch drops the leading slash.
  if (!baseDir_.empty() && path.size() > baseDir_.size() + 1 && path.starts_with(baseDir_) &&
      path[baseDir_.size()] == '/') {
    shown.remove_prefix(baseDir_.size() + 1);
  } else if (baseDir_ == "/" && path.starts_with("/")) {
    shown.remove_prefix(1);
  }
  return EscapeControls(shown);
}

}  // namespace tandrel::cli
