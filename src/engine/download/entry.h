// The download entry points: asset records, asset IDs or everything a review link shares.
//
// Each opens the job log first (so that even a refusal of its settings is written there), checks
// its settings and runs the one planner, which creates the job in the download manager with the
// log handed to it, refuses the download when the disk is too small (originals: before
// planning, from the records' sizes; every resolution: after planning, from the job's total) or
// when the first file's original is watermarked, adds the top-level files, walks the selected
// folders (traversal.h) and then declares that no more files will come. Parts move while planning
// goes on. A call returns once everything is listed; it does not wait for the bytes.
//
// The job log has one owner at a time: the entry point from opening it until the job takes it,
// then the job, which closes it when it ends. An entry point that ends without a job owning the
// log writes its error there and closes it.
//
// Results: the local paths of the top-level files added (in list order), then the directories of
// the top-level folders, and the error; both may be present (not enough space after planning).
// Files and folders that cannot be downloaded one by one are failed items of the job, not errors
// of the call. Every function may be called from any task; several downloads may be planned at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/download/settings.h"
#include "engine/logger/file_logger.h"

namespace tandrel::download {

struct DownloadResult {
  std::vector<std::string> Paths;
  std::optional<Error> Err;
  // The job log could not be opened (Err says why): nothing was planned or logged.
  bool NoLog = false;
  // The path of the job log the call wrote to, as opened (a taken name is numbered); empty when
  // there is none.
  std::string LogPath{};
};

DownloadResult Assets(const ContextPtr& ctx, const std::vector<api::Asset>& assets,
                      const Settings& settings);

// A download job begun before its files are known (a conform download searches first): its log
// opened, `check` run with it, the settings checked, and the job created in the manager with the
// log handed to it and named. Plan into it later with Settings::ExistingJob. A failure of
// `check`, a refusal of the settings or a job of another kind under the ID is written into the
// log, which is closed unless a job owns it; NoLog says the log itself could not be opened.
struct BegunJob {
  std::shared_ptr<Job> Begun;
  std::shared_ptr<logger::FileLogger> Log;
  std::optional<Error> Err;
  bool NoLog = false;
};
BegunJob BeginJob(const Settings& settings,
                  const std::function<Result<void>(logger::FileLogger& log)>& check = {});
// Looks each ID up (a failed lookup is logged and the ID left out), then runs Assets.
DownloadResult AssetsByID(const std::vector<std::string>& assetIDs, const Settings& settings);
// Reads the review link's listing to its end (page errors are logged), then runs Assets.
DownloadResult ReviewLinkAll(const Settings& settings);

// Succeeds when the volume holding `folderPath` has at least `size` bytes free, or when the query
// fails; otherwise fails with "Not enough space available on the hard drive. Free disk space:
// <Bytes>. Download size: <Bytes>". An empty `usage` asks the file system.
Result<void> HasEnoughSpaceToDownload(int64_t size, const std::string& folderPath,
                                      const DiskUsageFunc& usage = {});
// The sum of the originals' sizes (folders count with their own Filesize).
int64_t GetOriginalAssetsTotalSize(const std::vector<api::Asset>& assets);

}  // namespace tandrel::download
