// Folder traversal: turns the service's folder tree into local directories and download files of
// a job while the job is already transferring.
//
// AddFileAsset adds one file (its local path chosen under the conflict rule, a placeholder
// reserving it); AddFolderAssets makes the local directory of each folder and starts its paged
// listing, whose pages HandleFetchedPages consumes on a task of its own: files one after the
// other in that task, subfolders handed back to AddFolderAssets page by page. Assets that are not
// downloaded become failed items of the job with their reason; excluded IDs are skipped silently
// at every depth. A watermarked original inside a folder cancels the whole job.
//
// The planning's wait group counts unfinished fetch work: one for each file taken up and one for
// each folder (released when its listing has been consumed, or at once when the folder is not
// listed). The planner waits until it is zero. Whatever ends planning early (a watermark, the
// host's cancel) ends the job's context, which also ends every listing still running, so that no
// consumer or page task stays blocked and the wait group always reaches zero.
//
// Every function may be called from any task; the job's own operations are safe from any task.
// Names from the service go through LocalName and CreateLocalPath, so nothing is placed outside
// the folder it was planned for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/task.h"
#include "engine/api/asset.h"
#include "engine/api/assets_v2.h"
#include "engine/download/file.h"
#include "engine/download/job.h"
#include "engine/download/settings.h"
#include "engine/transfer/manager.h"

namespace tandrel::download {

using WaitGroupPtr = std::shared_ptr<WaitGroup>;

// A folder to download and the local directory in which its own directory is made.
struct FolderAssetPath {
  api::Asset Asset;
  std::string ParentPath;
  bool Root = false;  // a folder the download was asked for (not one found inside another)
};

using FetchFileFunc =
    std::function<std::string(const std::shared_ptr<Job>& job, const api::Asset& asset,
                              const std::string& folderPath, const api::ProxyResolution& resolution,
                              const ConflictResolutionType& setting, const WaitGroupPtr& wg)>;
using FetchFoldersFunc = std::function<std::vector<std::string>(
    const std::shared_ptr<Job>& job, const std::vector<FolderAssetPath>& folders,
    const Settings& settings, const ConflictResolutionType& setting, const WaitGroupPtr& wg)>;

// What a download file takes from `asset` for the wanted `resolution`: videos get the media
// selection's URL for it, everything else the original. The renewer asks the service for the
// asset again and takes the URL of the resolution first chosen.
FileSource FileSourceOf(const api::Asset& asset, const api::ProxyResolution& resolution);

// Adds `asset` (a main asset) to the job as a file in `folderPath`; its local path, or "" when
// nothing was added (job canceled, or the asset recorded as failed).
std::string AddFileAsset(const std::shared_ptr<Job>& job, const api::Asset& asset,
                         const std::string& folderPath, const api::ProxyResolution& resolution,
                         const ConflictResolutionType& setting, const WaitGroupPtr& wg);

// Makes (or reuses) each folder's local directory and starts consuming its listing; the
// directories, in the order of `folders`.
std::vector<std::string> AddFolderAssets(const std::shared_ptr<Job>& job,
                                         const std::vector<FolderAssetPath>& folders,
                                         const Settings& settings,
                                         const ConflictResolutionType& setting,
                                         const WaitGroupPtr& wg);

// Consumes one folder's listing `pages` into `folderPath`, then releases the folder's count of
// the wait group. Stops early when the job ends or a watermarked original shows up (which cancels
// the job); the listing is closed either way. A page with an error (the listing could not be
// read to its end) makes `folder` a failed item with that reason, so the host sees that files
// may be missing; it is also written to the job log.
void HandleFetchedPages(const std::shared_ptr<Job>& job, const api::AssetQueue& pages,
                        const std::string& folderPath, const Settings& settings,
                        const FetchFileFunc& fetchFile, const FetchFoldersFunc& fetchFolders,
                        const WaitGroupPtr& wg, const SkippedAsset& folder = {});

}  // namespace tandrel::download
