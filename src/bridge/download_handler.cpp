/*
 * Implements the download-assets handler and its naming helpers. The payload is decoded, a job
 * name and log file name are chosen unless given, and a running upload job of the same ID is
 * refused. The settings then go to one of the engine's three download entries. Errors reach the
 * host as a "Download failed" notice. When the payload decoded and either a log exists or the
 * upload refusal applies, the error also goes out under the response event.
 */
#include "bridge/download_handler.h"

#include <ctime>

#include "engine/fileutils/fileutils.h"
#include "protocol/answers.h"

namespace tandrel::bridge {

namespace {

void notice(const DownloadDeps& deps, std::string text) {
  SendErrorNotice(deps.send, kDownloadFailedTitle, std::move(text));
}

}  // namespace

std::string CreateDownloadJobName(const DownloadAssets& p) {
  if (!p.JobName.empty()) return p.JobName;
  // Records win over IDs. An empty record list gives "Download Batch" and one record gives its
  // name; IDs give "Download Batch" only when there are two or more.
  if (p.Assets) return p.Assets->size() == 1 ? (*p.Assets)[0].Name : "Download Batch";
  if (p.AssetIds && p.AssetIds->size() > 1) return "Download Batch";
  return "Download";
}

std::string CreateLogFilename(const std::string& jobName, SystemTime now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string name = fileutils::CleanupFileName(fileutils::RemoveExtension(jobName));
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so tm_mon 9 picks "Oct". The day is unpadded, and
  // the time fields are two digits.
  return Sprintf("%s %04d-%s-%d %02d-%02d-%02d.log", name.c_str(), tm.tm_year + 1900,
                 kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void OnDownloadAssets(const DownloadDeps& deps, const json::RawJson& data) {
  protocol::WithResponse<DownloadAssets> payload;
  if (auto r = json::Decode(data.text, payload); !r) {
    // The response event is unknown when decoding fails, so only the notice is sent.
    notice(deps, "Internal Error. " + r.error().Message() + "\n");
    return;
  }
  DownloadAssets& p = payload.Data;
  const std::string jobName = CreateDownloadJobName(p);
  const std::string logFileName =
      p.LogFileName.empty() ? CreateLogFilename(jobName) : p.LogFileName;

  // An upload job of this ID owns the job log of this ID: nothing of this download may touch it.
  if (deps.engine->IsRunning(transfer::TransferType::Upload, p.JobID)) {
    Error err(Sprintf("Job %s is an upload job and can not download", p.JobID.c_str()));
    deps.send(payload.ResponseEvent, protocol::DownloadResponse{err, {}});
    notice(deps, err.Message());
    return;
  }
  download::Settings settings;
  settings.JobID = p.JobID;
  settings.JobName = jobName;
  settings.TargetFolderPath = p.TargetFolderPath;
  if (p.ReviewLinkHeaders) {
    settings.ReviewLinkHeaders = {p.ReviewLinkHeaders->ID, p.ReviewLinkHeaders->Password};
  }
  settings.LogFolderPath = p.LogFolderPath;
  settings.LogFileName = logFileName;
  settings.ExcludeAssetIds = p.ExcludeAssetIds;
  settings.Proxy = p.ProxyResolution;

  download::DownloadResult result;
  // Records take precedence over a whole review link, which takes precedence over IDs. Absent IDs
  // become an empty list, and the planner decides what that means.
  if (p.Assets) {
    result = deps.engine->DownloadAssets(*p.Assets, std::move(settings));
  } else if (p.ReviewLinkDownloadAll) {
    result = deps.engine->DownloadReviewLink(std::move(settings));
  } else {
    result = deps.engine->DownloadAssetsByID(p.AssetIds.value_or(std::vector<std::string>{}),
                                             std::move(settings));
  }

  // NoLog means the planner failed before opening a log, so there is no log path to answer with
  // and only the notice goes out.
  if (result.NoLog) {
    notice(deps, "Internal Error. " + result.Err->Message() + "\n");
    return;
  }
  deps.send(payload.ResponseEvent,
            protocol::DownloadResponse{result.Err, result.Paths, result.LogPath});
  if (result.Err) notice(deps, result.Err->Message());
}

}  // namespace tandrel::bridge
