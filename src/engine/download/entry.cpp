#include "engine/download/entry.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/format.h"
#include "common/saturate.h"
#include "engine/api/assets.h"
#include "engine/api/project.h"
#include "engine/api/reviewlinks.h"
#include "engine/data/bytes.h"
#include "engine/download/job.h"
#include "engine/download/resume.h"
#include "engine/download/traversal.h"
#include "engine/logger/log_manager.h"
#include "engine/logger/utils.h"
#include "engine/permissions/permissions.h"
#include "engine/transfer/errors.h"

namespace tandrel::download {

namespace {

// The job's ASC MHL records, when the download keeps them.
std::shared_ptr<mhl::Recorder> RecorderFor(const Settings& settings) {
  if (!settings.Mhl) return nullptr;
  mhl::RecorderOptions options;
  options.Notice = settings.MhlNotice;
  options.ToolVersion = TANDREL_VERSION;
  return std::make_shared<mhl::Recorder>(settings.TargetFolderPath, std::move(options));
}

// The environment's download client, which probes the sizes the service did not give.
httputils::HTTPClientPtr StorageClientFor(const Settings& settings) {
  return settings.Manager ? settings.Manager->Environment()->downloadHTTP : nullptr;
}

Result<DiskUsage> FileSystemUsage(const std::string& path) {
  std::error_code ec;
  auto space = std::filesystem::space(path, ec);
  if (ec) return Fail(ec.message());
  // Blocks reserved for the superuser count as used: the helper cannot write into them.
  return DiskUsage{static_cast<int64_t>(space.capacity),
                   static_cast<int64_t>(space.capacity - space.available)};
}

Error aborting(const Error& refusal) { return Error("Aborting download. " + refusal.Message()); }

using LogPtr = std::shared_ptr<logger::FileLogger>;

// The planning's log: the existing job's own, or the job log opened now.
Result<LogPtr> OpenLog(const Settings& settings) {
  if (settings.ExistingJob) return settings.ExistingJob->Log;
  return logger::InitWithID(settings.JobID, settings.EffectiveLogFolderPath(), settings.LogFileName);
}

// Ends an entry point: its error goes into the job log, which is closed unless a job owns it (a
// job that ended has closed it already; writing to a closed log writes nothing).
DownloadResult finish(const Settings& settings, const LogPtr& log, DownloadResult result) {
  if (result.Err) log->Println(result.Err->Message());
  result.LogPath = logger::GetLogFilePath(log);
  if (!settings.Manager || !settings.Manager->GetJobByID(settings.JobID)) {
    logger::Close(settings.JobID);
  }
  return result;
}

}  // namespace

Result<void> HasEnoughSpaceToDownload(int64_t size, const std::string& folderPath,
                                      const DiskUsageFunc& usage) {
  auto u = usage ? usage(folderPath) : FileSystemUsage(folderPath);
  if (!u) return {};
  const int64_t available = u->Total - u->Used;
  if (size < 0) size = 0;
  if (available >= size) return {};
  return Fail("Not enough space available on the hard drive. Free disk space: " +
              data::Bytes(available) + ". Download size: " + data::Bytes(size));
}

int64_t GetOriginalAssetsTotalSize(const std::vector<api::Asset>& assets) {
  int64_t total = 0;
  for (const auto& a : assets) {
    total = SaturatingAdd(
        total, std::max<int64_t>(0, a.ProxyFilesizeForResolution(api::kResolutionOriginal).value_or(0)));
  }
  return total;
}

BegunJob BeginJob(const Settings& settings,
                  const std::function<Result<void>(logger::FileLogger& log)>& check) {
  auto log = OpenLog(settings);
  if (!log) return {nullptr, nullptr, log.error(), true};
  auto refuse = [&](const Error& err) {
    finish(settings, *log, {{}, err});
    return BegunJob{nullptr, *log, err};
  };
  if (check) {
    if (auto r = check(**log); !r) return refuse(r.error());
  }
  if (auto r = settings.validate(); !r) return refuse(r.error());
  auto job = std::dynamic_pointer_cast<Job>(settings.Manager->CreateJob(
      CreateDownloadContext(Context::Background(), settings), settings.JobID,
      JobMaker(settings.Client, *log, settings.Timing, StorageClientFor(settings),
               RecorderFor(settings))));
  if (!job || job->GetTransferType() != transfer::TransferType::Download) {
    return refuse(
        Error(Sprintf("Job %s already exists and is not a download job", settings.JobID.c_str())));
  }
  job->SetName(settings.JobName);
  return {job, *log, std::nullopt};
}

namespace {

// Lookups before planning give up after this many retries (the client otherwise retries until
// its context ends).
constexpr int kLookupRetries = 6;

// Creates the job in the manager writing to the job's `log` (or takes the one a conform download
// registered), so that the job exists, and can be canceled, before any request is made for it.
Result<std::shared_ptr<Job>> StartJob(const ContextPtr& ctx, const Settings& settings,
                                      const LogPtr& log) {
  // A conform download registered its job before it searched: plan into that one.
  auto job = settings.ExistingJob;
  if (!job) {
    auto downloadCtx = CreateDownloadContext(ctx ? ctx : Context::Background(), settings);
    job = std::dynamic_pointer_cast<Job>(settings.Manager->CreateJob(
        downloadCtx, settings.JobID,
        JobMaker(settings.Client, log, settings.Timing, StorageClientFor(settings),
                 RecorderFor(settings))));
  }
  if (!job || job->GetTransferType() != transfer::TransferType::Download) {
    return Fail(Sprintf("Job %s already exists and is not a download job", settings.JobID.c_str()));
  }
  job->SetName(settings.JobName);
  return job;
}

// The client of requests made before planning: the settings' one, with bounded retries.
client::ClientPtr LookupClient(const Settings& settings) {
  return settings.Client->WithMaxRetries(kLookupRetries);
}

// Nothing could be looked up although something was asked for: the host hears why, unless it
// canceled the job itself. `canceled` is read before planning: planning nothing ends the job,
// which then reads as canceled too.
void FailWhenNothingFound(DownloadResult& result, bool canceled, size_t found,
                          const std::optional<Error>& firstError) {
  if (result.Err || found > 0 || !firstError || canceled) return;
  result.Err = Error("Aborting download. " + firstError->Message());
}

DownloadResult plan(const std::shared_ptr<Job>& job, const std::vector<api::Asset>& assets,
                    const std::vector<std::string>& sources, const Settings& settings,
                    const LogPtr& log);

// The IDs of `assets`, as the request named its sources.
std::vector<std::string> IDsOf(const std::vector<api::Asset>& assets) {
  std::vector<std::string> ids;
  ids.reserve(assets.size());
  for (const auto& a : assets) ids.push_back(a.ID);
  return ids;
}

}  // namespace

DownloadResult Assets(const ContextPtr& ctx, const std::vector<api::Asset>& assets,
                      const Settings& settings) {
  auto log = OpenLog(settings);
  if (!log) return {{}, log.error(), true};
  if (auto r = settings.validate(); !r) return finish(settings, *log, {{}, r.error()});
  auto job = StartJob(ctx, settings, *log);
  if (!job) return finish(settings, *log, {{}, job.error()});
  return finish(settings, *log, plan(*job, assets, IDsOf(assets), settings, *log));
}

namespace {

// The journal key of a download: what makes two requests the same work. `sources` are the asset
// IDs asked for (or the review link), in any order.
std::string DownloadKey(const Settings& settings, std::vector<std::string> sources) {
  std::ranges::sort(sources);
  std::vector<std::string> excluded = settings.ExcludeAssetIds;
  std::ranges::sort(excluded);
  std::vector<std::string> parts{
      "download",
      AbsolutePath(settings.TargetFolderPath),
      api::IsOriginal(settings.Proxy) ? std::string(api::kResolutionOriginal) : settings.Proxy,
      settings.EffectiveConflictRule(),
      settings.Mhl ? "mhl" : "",
      std::to_string(sources.size())};
  parts.insert(parts.end(), sources.begin(), sources.end());
  parts.insert(parts.end(), excluded.begin(), excluded.end());
  return resume::JournalKey(parts);
}

// The job's journal, when resuming is on and no other job holds the request's journal.
void StartResume(Job& job, const std::vector<std::string>& sources, const Settings& settings) {
  if (settings.JournalFolder.empty()) return;
  auto journal = resume::Journal::Open(settings.JournalFolder, DownloadKey(settings, sources));
  if (!journal) {
    job.Log->Println("Not resuming. " + journal.error().Message());
    return;
  }
  auto resume = std::make_shared<Resume>(std::move(*journal));
  if (!resume->Distrust().empty()) {
    job.Log->Println("Not resuming. " + resume->Distrust());
  }
  SetResume(job, resume);
  // A job that ended meanwhile (the host canceled it) has run its clean-up without the journal.
  if (job.IsCanceled()) resume->Remove();
}

DownloadResult plan(const std::shared_ptr<Job>& job, const std::vector<api::Asset>& assets,
                    const std::vector<std::string>& sources, const Settings& settings,
                    const LogPtr& log) {
  log->Println(logger::GetLogHeader(settings.Client->Headers()) + "\n");

  if (api::IsOriginal(settings.Proxy)) {
    if (auto space = HasEnoughSpaceToDownload(GetOriginalAssetsTotalSize(assets),
                                              settings.TargetFolderPath, settings.Usage);
        !space) {
      Error err = aborting(space.error());
      job->Log->Println(err.Message());
      std::vector<SkippedAsset> all;
      for (const auto& a : assets) all.push_back({a.ID, a.Name, a.Filesize});
      AddSkippedAssets(*job, all, err);
      job->Abort();
      return {{}, err};
    }
  }

  const auto excluded = SliceToMap(settings.ExcludeAssetIds);
  std::vector<FolderAssetPath> folders;
  std::vector<const api::Asset*> files;
  for (const auto& a : assets) {
    if (excluded.contains(a.ID)) continue;
    if (a.Type != api::kAssetTypeFolder) {
      files.push_back(&a);
      continue;
    }
    FolderAssetPath folder{a, settings.TargetFolderPath, true};
    // A project's root folder is downloaded under the project's name.
    if (!a.ParentID.empty() && a.ParentID == a.ProjectID) {
      if (auto project = api::GetProject(job->Ctx, a.ProjectID, settings.Client)) {
        folder.Asset.Name = project->Name;
      }
    }
    folders.push_back(std::move(folder));
  }

  // Files are created inside the destination, so it must exist (its parents too).
  std::error_code ignored;
  std::filesystem::create_directories(settings.TargetFolderPath, ignored);
  StartResume(*job, sources, settings);
  const auto resume = ResumeOf(*job);
  if (auto* record = MhlRecord(*job); record && !files.empty()) record->AddLooseRoot();

  auto wg = std::make_shared<WaitGroup>();
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 0) {
      auto allowed = permissions::CanDownload(*files[i], settings.Proxy);
      if (!allowed && transfer::TransferFailureOf(allowed.error()) ==
                          transfer::TransferFailure::kAssetWatermarked) {
        job->Log->Println(allowed.error().Message());
        job->Abort();
        return {{}, allowed.error()};
      }
    }
    auto path = AddFileAsset(job, api::MainAsset(*files[i]), settings.TargetFolderPath,
                             settings.Proxy, settings.EffectiveConflictRule(), wg);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  if (!folders.empty()) {
    auto dirs = AddFolderAssets(job, folders, settings, settings.EffectiveConflictRule(), wg);
    paths.insert(paths.end(), dirs.begin(), dirs.end());
  }
  wg->Wait();
  // Bytes reused from an earlier run are on the disk already.
  int64_t reused = 0;
  if (resume && (resume->ReusedFiles() > 0 || resume->ReusedBytes() > 0)) {
    reused = resume->ReusedBytes();
    job->Log->Println(Sprintf("Resuming: %lld files already here, %lld of %lld bytes",
                              static_cast<long long>(resume->ReusedFiles()),
                              static_cast<long long>(reused),
                              static_cast<long long>(job->TotalBytes())));
  }
  job->EndFileFetching();

  if (auto space = HasEnoughSpaceToDownload(job->TotalBytes() - reused, settings.TargetFolderPath,
                                            settings.Usage);
      !space) {
    Error err = aborting(space.error());
    job->Log->Println(err.Message());
    job->Abort();
    return {paths, err};
  }
  return {paths, std::nullopt};
}

}  // namespace

DownloadResult AssetsByID(const std::vector<std::string>& assetIDs, const Settings& settings) {
  auto log = OpenLog(settings);
  if (!log) return {{}, log.error(), true};
  if (auto r = settings.validate(); !r) return finish(settings, *log, {{}, r.error()});
  auto job = StartJob(Context::Background(), settings, *log);
  if (!job) return finish(settings, *log, {{}, job.error()});
  const ContextPtr& ctx = (*job)->Ctx;
  const client::ClientPtr lookup = LookupClient(settings);
  std::vector<api::Asset> assets;
  std::optional<Error> firstError;
  for (const auto& id : assetIDs) {
    if ((*job)->IsCanceled()) break;
    auto asset = api::GetAsset(ctx, id, lookup);
    if (!asset) {
      Error err(Sprintf("Could not look up asset %s: %s", logger::EscapeForLog(id).c_str(),
                        asset.error().Message().c_str()));
      (*log)->Println(err.Message());
      if (!firstError) firstError = err;
      continue;
    }
    assets.push_back(std::move(*asset));
  }
  const bool canceled = (*job)->IsCanceled();
  DownloadResult result = plan(*job, assets, assetIDs, settings, *log);
  FailWhenNothingFound(result, canceled, assets.size(), firstError);
  return finish(settings, *log, std::move(result));
}

DownloadResult ReviewLinkAll(const Settings& settings) {
  auto log = OpenLog(settings);
  if (!log) return {{}, log.error(), true};
  if (auto r = settings.validate(); !r) return finish(settings, *log, {{}, r.error()});
  if (settings.ReviewLinkHeaders.ID.empty()) {
    return finish(settings, *log, {{}, Error("Download aborted. No review link provided")});
  }
  auto job = StartJob(Context::Background(), settings, *log);
  if (!job) return finish(settings, *log, {{}, job.error()});
  const ContextPtr& ctx = (*job)->Ctx;
  std::vector<api::Asset> assets;
  std::optional<Error> firstError;
  auto pages =
      api::reviewlinks::GetAssets(ctx, settings.ReviewLinkHeaders.ID, LookupClient(settings));
  while (auto page = pages->Receive(*ctx)) {
    if (page->Err) {
      (*log)->Println(page->Err->Message());
      if (!firstError) firstError = page->Err;
      continue;
    }
    assets.insert(assets.end(), page->Assets.begin(), page->Assets.end());
  }
  pages->Close();
  const bool canceled = (*job)->IsCanceled();
  DownloadResult result =
      plan(*job, assets, {"review-link:" + settings.ReviewLinkHeaders.ID}, settings, *log);
  FailWhenNothingFound(result, canceled, assets.size(), firstError);
  return finish(settings, *log, std::move(result));
}

}  // namespace tandrel::download
