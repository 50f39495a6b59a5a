/*
 * Plans a download job from the service's folder tree while transfers already run. Each file asset
 * gets a claimed local path and a temporary file for its bytes. Each folder gets a local
 * directory, and its paged listing is consumed on its own task. HandleFetchedPages passes a page's
 * files one at a time to the fetch-file function and the page's subfolders in one call to the
 * fetch-folders function, which is AddFolderAssets again, so the recursion runs through tasks.
 * With a resume journal, finished files, partial files and directories from an earlier run are
 * reused rather than made anew.
 */
#include "engine/download/traversal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "engine/api/assets.h"
#include "engine/download/local_path.h"
#include "engine/fileutils/fileutils.h"
#include "engine/logger/utils.h"
#include "engine/permissions/permissions.h"
#include "engine/transfer/errors.h"

namespace tandrel::download {

namespace fs = std::filesystem;

namespace {

api::DownloadChoice GetDownloadURL(const api::Asset& asset, const api::ProxyResolution& r) {
  // Only videos choose by resolution; any other asset gets its original, whatever resolution was
  // asked for.
  return asset.IsVideo() ? asset.DownloadURL(r) : asset.OriginalDownloadURL();
}

SkippedAsset skipped(const api::Asset& asset) { return {asset.ID, asset.Name, asset.Filesize}; }

// Lowers the wait group when the scope ends.
struct DoneOnExit {
  const WaitGroupPtr& wg;
  // Runs on every return path, including the early ones after the count was added.
  ~DoneOnExit() { wg->Done(); }
};

}  // namespace

FileSource FileSourceOf(const api::Asset& asset, const api::ProxyResolution& resolution) {
  const api::DownloadChoice choice = GetDownloadURL(asset, resolution);
  FileSource src;
  src.AssetID = asset.ID;
  src.URL = choice.URL;
  // A URL error does not stop the source being built; it travels with the source as text.
  if (choice.Err) src.URLError = choice.Err->Message();
  src.Resolution = choice.Resolution;
  // The size is the one for the resolution actually chosen, not the one requested; it is 0 when
  // the asset reports none.
  src.Size = asset.ProxyFilesizeForResolution(choice.Resolution).value_or(0);
  src.Checksum = asset.Checksum();
  src.IsVideo = asset.IsVideo();
  src.IsSessionWatermarked = api::MainAsset(asset).IsSessionWatermarked;
  if (asset.UpdatedAt) {
    // Kept as nanoseconds since the epoch; it stays at its default when the asset has no update
    // time.
    src.Updated =
        std::chrono::duration_cast<std::chrono::nanoseconds>(asset.UpdatedAt->time_since_epoch())
            .count();
  }
  // A renewal fetches the resolution first chosen, so the file's size and bytes stay the same.
  src.Renew = [id = asset.ID, used = choice.Resolution](
                  const ContextPtr& ctx, const client::ClientPtr& c) -> Result<std::string> {
    // The renewer captures only the ID and the resolution. It asks the service for the current
    // asset and picks that resolution's URL from it.
    auto fresh = api::GetAsset(ctx, id, c);
    if (!fresh) return Fail(fresh.error());
    auto again = GetDownloadURL(*fresh, used);
    if (again.Err) return Fail(*again.Err);
    return again.URL;
  };
  return src;
}

std::string AddFileAsset(const std::shared_ptr<Job>& job, const api::Asset& asset,
                         const std::string& folderPath, const api::ProxyResolution& resolution,
                         const ConflictResolutionType& setting, const WaitGroupPtr& wg) {
  // Checked before the count is added, so a canceled job leaves the wait group untouched.
  if (job->IsCanceled()) return {};
  wg->Add(1);
  DoneOnExit done{wg};

  // An asset ID is planned once per job; a second claim of the same ID is recorded as a duplicate,
  // not downloaded twice.
  if (!ClaimAsset(*job, asset.ID)) {
    AddDuplicateAsset(*job, skipped(asset), "file");
    return {};
  }
  // An incomplete upload becomes a failed item, reported with the escaped path it would have had.
  if (asset.IsIncompleteUpload()) {
    AddSkippedAsset(*job, skipped(asset),
                         Error("Skipping download because the file is not fully uploaded: " +
                               logger::EscapeForLog(fileutils::Join(folderPath, asset.Name))));
    return {};
  }
  FileSource src = FileSourceOf(asset, resolution);
  src.Probe = StorageClient(*job);
  // Records the asset as failed and returns "", the result for nothing added.
  auto skip = [&](const Error& err) {
    AddSkippedAsset(*job, skipped(asset), err);
    return std::string();
  };
  // Null when the job keeps no journal; every resume step below is then skipped.
  const auto resume = ResumeOf(*job);

  std::shared_ptr<File> file;
  std::optional<LocalPath> local;
  // A file an earlier run of this download finished here is the job's own: it stays when the
  // service still offers the same bytes, else the new bytes replace it (no "name 1.ext").
  if (const ResumeRecord* done = resume ? resume->EarlierDone(asset.ID, folderPath) : nullptr) {
    // If the earlier path cannot be claimed again, `local` stays empty and a new name is chosen
    // below.
    if (auto claimed = ClaimLocalPath(done->Path, folderPath, true, LocalNames(*job))) {
      auto made = NewFile(src, claimed->Path, job->ID);
      if (!made) return skip(made.error());
      // Unchanged source: the earlier file counts as finished, its size counts as reused bytes,
      // and nothing is transferred.
      if (SameSource(*done, SourceStateOf(**made))) {
        if (!AddFinishedFile(*job, *made)) return {};
        resume->CountReused(1, (*made)->Size());
        return claimed->Path;
      }
      // Changed source: the path is kept, and the new bytes will replace the file there.
      local = *claimed;
      file = *made;
    }
  }
  if (!local) {
    // The local name may differ from asset.Name by resolution and video kind. CreateLocalPath then
    // applies the conflict rule against the names this job has already taken.
    const std::string name = LocalName(asset.Name, resolution, asset.IsVideo());
    auto chosen =
        CreateLocalPath(name, asset.Type, asset.Filesize, folderPath, setting, LocalNames(*job));
    if (!chosen) return skip(chosen.error());
    auto made = NewFile(src, chosen->Path, job->ID);
    if (!made) return skip(made.error());
    local = *chosen;
    file = *made;
  }
  // A cancel during path choice stops here, before any temporary file is made.
  if (job->IsCanceled()) return {};

  // The bytes go to a file of this download's own until they verified: the one an earlier run
  // left, with the ranges it wrote, or a new one.
  const EarlierFile* earlier =
      resume ? resume->EarlierPartial(asset.ID, folderPath, SourceStateOf(*file)) : nullptr;
  std::string temp;
  if (earlier) {
    temp = earlier->Planned.Partial;
    // Ranges the earlier run wrote are not fetched again.
    file->ReuseParts(earlier->Parts);
  } else {
    if (resume) resume->DropEarlierPartial(asset.ID);
    auto made = CreateTemporaryFile(folderPath);
    if (!made) {
      return skip(Error(Sprintf("Could not create the local file %s: %s", local->Path.c_str(),
                                made.error().Message().c_str())));
    }
    temp = *made;
  }
  // `Replace` tells the file whether its verified bytes are to take the place of an existing file
  // at the path.
  file->UseTemporaryFile(temp, local->Replace);
  // Only new temporary files of unwatermarked files are journaled; a reused partial already has
  // its record.
  if (resume && !earlier && !file->IsWatermarked()) resume->RecordFile(*file);
  // When the job does not take the file, its temporary file is removed so nothing stays in the
  // folder.
  if (!AddFile(*job, file)) {
    ::unlink(temp.c_str());
    return {};
  }
  // Counts no finished files here, only the bytes of reused parts.
  if (resume) resume->CountReused(0, file->ReusedBytes());
  return local->Path;
}

std::vector<std::string> AddFolderAssets(const std::shared_ptr<Job>& job,
                                         const std::vector<FolderAssetPath>& folders,
                                         const Settings& settings,
                                         const ConflictResolutionType& setting,
                                         const WaitGroupPtr& wg) {
  std::vector<std::string> paths;
  // One count per folder, added up front. Each is released by ReleaseOnExit or, once `listed` is
  // true, by the listing task.
  wg->Add(static_cast<int>(folders.size()));
  for (const auto& folder : folders) {
    const api::Asset& asset = folder.Asset;
    bool listed = false;
    // Every folder not handed to a consumer releases its count here.
    struct ReleaseOnExit {
      const WaitGroupPtr& wg;
      const bool& listed;
      ~ReleaseOnExit() {
        if (!listed) wg->Done();
      }
    } releaseUnlessListed{wg, listed};

    // `continue` still runs the destructor, so a skipped folder releases its count.
    if (job->IsCanceled()) continue;
    if (!ClaimAsset(*job, asset.ID)) {
      AddDuplicateAsset(*job, skipped(asset), api::kAssetTypeFolder);
      continue;
    }
    // A directory an earlier run of this download made is filled on, not numbered beside.
    const auto resume = ResumeOf(*job);
    // An empty string means there is no earlier directory; the Fail result then sends the folder
    // to the fresh-name path.
    const std::string earlier = resume ? resume->EarlierFolder(asset.ID, folder.ParentPath) : "";
    auto local = earlier.empty()
                     ? Result<LocalPath>(Fail("no earlier directory"))
                     : ClaimLocalPath(earlier, folder.ParentPath, false, LocalNames(*job));
    // Decided before the fallback, so only a freshly chosen directory is journaled below.
    const bool reused = local.has_value();
    if (!reused) {
      local = CreateLocalPath(LocalName(asset.Name, "", false), api::kAssetTypeFolder,
                              asset.Filesize, folder.ParentPath, setting, LocalNames(*job));
    }
    if (!local) {
      AddSkippedAsset(*job, skipped(asset), local.error());
      continue;
    }
    const std::string* path = &local->Path;
    std::error_code ec;
    // symlink_status rather than status, so a link with the folder's name is seen as a link and
    // refused, not followed.
    auto st = fs::symlink_status(*path, ec);
    if (!fs::exists(st)) {
      // One level: the parent is the destination or a folder this job made.
      ec.clear();
      // A single mkdir makes only the last level; a missing parent fails the folder instead of
      // being created.
      if (::mkdir(path->c_str(), 0777) != 0) ec = std::error_code(errno, std::generic_category());
    } else if (!fs::is_directory(st)) {
      // Files of the folder can not go into a file (or a link) of its name.
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      AddSkippedAsset(
          *job, skipped(asset),
          Error(Sprintf("Could not create local folder, skipping download of folder: %s\n%s",
                        path->c_str(), ec.message().c_str())));
      continue;
    }
    // Only a directory that exists or was just made is returned and listed.
    paths.push_back(*path);
    if (resume && !reused) resume->RecordFolder(asset.ID, *path);
    // The root of a copied tree carries its own record, read before the job writes into it.
    if (auto* record = MhlRecord(*job); record && folder.Root) record->AddFolderRoot(*path);

    // The listing starts before the cancel check. If the job ended in the meantime, the listing is
    // closed so its producer does not stay blocked.
    auto pages = api::GetAssets(job->Ctx, asset.ID, settings.Client);
    if (job->IsCanceled()) {
      pages->Close();
      continue;
    }
    listed = true;
    // The task outlives this call, so it takes copies of the settings, the path and the folder
    // item.
    Go([job, pages, dir = *path, settings, wg, folderItem = skipped(asset)] {
      HandleFetchedPages(job, pages, dir, settings, AddFileAsset, AddFolderAssets, wg, folderItem);
    });
  }
  return paths;
}

void HandleFetchedPages(const std::shared_ptr<Job>& job, const api::AssetQueue& pages,
                        const std::string& folderPath, const Settings& settings,
                        const FetchFileFunc& fetchFile, const FetchFoldersFunc& fetchFolders,
                        const WaitGroupPtr& wg, const SkippedAsset& folder) {
  // Releases the folder's count that AddFolderAssets handed over, on every exit.
  DoneOnExit done{wg};
  // Whatever way this ends, the listing's tasks must not wait for a taker that is gone.
  struct CloseOnExit {
    const api::AssetQueue& q;
    ~CloseOnExit() { q->Close(); }
  } closeListing{pages};

  // Built once per listing and used for every page of this folder.
  const auto excluded = SliceToMap(settings.ExcludeAssetIds);
  // Receive waits under the job's context, so ending the job also ends a wait for a page that
  // never comes.
  while (auto page = pages->Receive(*job->Ctx)) {
    if (page->Err) {
      job->Log->Println(page->Err->Message());
      SkippedAsset item = folder;
      // With the default empty folder item, the failure is reported with the folder path as its
      // ID.
      if (item.ID.empty()) item.ID = folderPath;
      item.Name = folderPath;
      AddSkippedAsset(*job, item, Error("Could not list the folder " + folderPath + ": " +
                                       page->Err->Message()));
      // An error page does not end the listing; later pages are still read.
      continue;
    }
    std::vector<FolderAssetPath> folders;
    for (const auto& asset : page->Assets) {
      // A cancel stops mid-page, and subfolders gathered from this page are not handed on.
      if (job->IsCanceled()) return;
      if (excluded.contains(asset.ID)) continue;
      if (asset.Type == api::kAssetTypeFolder) {
        folders.push_back({asset, folderPath});
        continue;
      }
      auto allowed = permissions::CanDownload(asset, settings.Proxy);
      // Only the watermark refusal is acted on here; any other result lets the file go on to
      // fetchFile.
      if (!allowed && transfer::TransferFailureOf(allowed.error()) ==
                          transfer::TransferFailure::kAssetWatermarked) {
        job->Log->Println("Cannot download originals in folder " + folderPath +
                          " because they are watermarked");
        // Canceling ends the job's context, which ends every other listing of the job too.
        job->Cancel();
        return;
      }
      // MainAsset turns a version stack into its cover. The conflict rule is read again for each
      // file.
      fetchFile(job, api::MainAsset(asset), folderPath, settings.Proxy, settings.EffectiveConflictRule(),
                wg);
    }
    if (!folders.empty() && !job->IsCanceled()) {
      // A page's subfolders are handed on together, after that page's files.
      fetchFolders(job, folders, settings, settings.EffectiveConflictRule(), wg);
    }
  }
}

}  // namespace tandrel::download
