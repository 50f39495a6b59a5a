/*
 * Counts a job's items by state and turns the counters into the job log's closing summary.
 * GetStatistics makes one pass that sums bytes and raises one total and at most one state counter
 * per item. PrettyPrint formats the result and lists the completed but unverified files.
 */
#include "engine/transfer/statistic.h"

#include "common/format.h"
#include "engine/transfer/job_item.h"

namespace tandrel::transfer {

std::pair<int64_t, Statistic> GetStatistics(std::span<const std::shared_ptr<JobItem>> items,
                                            TransferType transferType) {
  Statistic s;
  int64_t bytes = 0;
  for (const auto& item : items) {
    bool folder = item->IsFolder();
    // Each item raises exactly one of the two totals: TotalFolder for folders and Total for files.
    ++(folder ? s.TotalFolder : s.Total);
    ItemStatus status = item->Status();
    bytes += status.Bytes;
    switch (status.State) {
      case State::Pending:
        ++s.Pending;
        break;
      case State::Uploading:
      // Parts-complete counts as uploading in both directions. Started and any out-of-range state
      // fall to default and raise no state counter.
      case State::PartsComplete:
        ++s.Uploading;
        break;
      case State::Downloading:
        ++s.Downloading;
        break;
      case State::Complete:
        // A complete folder counts as created. Only complete files are unverified; they are listed
        // by asset ID for uploads and by local path for downloads.
        if (folder) {
          ++s.FolderCreated;
        } else {
          ++s.Complete;
          s.Unverified.push_back(transferType == TransferType::Upload ? item->AssetID()
                                                                      : item->Path());
        }
        break;
      case State::Verified:
        ++s.Verified;
        break;
      case State::Error:
        ++s.Error;
        break;
      case State::Canceled:
        ++s.Canceled;
        break;
      default:
        break;
    }
  }
  return {bytes, std::move(s)};
}

std::string Statistic::PrettyPrint(
    TransferType transferType, const std::function<std::string(const std::string&)>& name) const {
  bool upload = transferType == TransferType::Upload;
  std::string folders;
  if (FolderCreated > 0) {
    folders = Sprintf("Folders: %lld created | %lld total", static_cast<long long>(FolderCreated),
                      static_cast<long long>(TotalFolder));
  }
  // Uploaded or Downloaded counts complete plus verified files. The folders text is empty when
  // none were created, which leaves a bare tab-indented line.
  std::string summary = Sprintf(
      "\n\tTotal files: %lld\n\t%s: %lld\n\tVerified: %lld\n\tUnverified: %zu\n\tFailed: "
      "%lld\n\tCanceled: %lld\n\t%s\n\t",
      static_cast<long long>(Total), upload ? "Uploaded" : "Downloaded",
      static_cast<long long>(Complete + Verified), static_cast<long long>(Verified),
      Unverified.size(), static_cast<long long>(Error), static_cast<long long>(Canceled),
      folders.c_str());
  if (Unverified.empty()) return summary;

  const char* verb = transferType == TransferType::Download ? "download" : "upload";
  std::string lines =
      Sprintf("%zu files were %sed successfully but not verified.", Unverified.size(), verb);
  lines +=
      Sprintf("\nPlease check any unverified files within Tandrel and re%s if necessary.", verb);
  for (const auto& entry : Unverified) {
    lines += '\n';
    lines += name ? name(entry) : entry;
  }
  return summary + "\n\n" + lines;
}

}  // namespace tandrel::transfer
