#include "engine/upload/entry.h"

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "engine/logger/log_manager.h"
#include "engine/logger/utils.h"
#include "engine/permissions/permissions.h"
#include "engine/upload/job.h"
#include "engine/upload/resume_plan.h"
#include "engine/upload/walk.h"

namespace tandrel::upload {

namespace {

using LogPtr = std::shared_ptr<logger::FileLogger>;

// The job's own new log; nullptr when the ID has a log already (a job of that ID is running).
// Its folder is the host's; else the folder of the first path when it exists and takes the file;
// else the helper's own log folder, so a read-only source never fails the upload and no folder
// is made among the user's files.
Result<LogPtr> SetupLogFilePath(const Settings& settings, const std::string& sourceFolder) {
  auto open = [&](const std::string& folder) {
    return logger::CreateExclusiveLogger(settings.JobID, folder, settings.LogFileName);
  };
  Result<LogPtr> log = Fail("no folder");
  if (!settings.LogFolderPath.empty()) {
    log = open(settings.LogFolderPath);
  } else {
    auto st = StatPath(sourceFolder, true);
    if (st && st->IsDir) log = open(sourceFolder);
    if (!log) {
      auto own = logger::StateLogFolder();
      if (!own) return Fail(own.error());
      log = open(*own);
    }
  }
  if (!log) return Fail(log.error());
  if (*log) (*log)->Println(logger::GetLogHeader(settings.Client->Headers()) + "\n");
  return *log;
}

Error AlreadyRunning(const Settings& settings) {
  return Error(Sprintf("Job %s is already running", settings.JobID.c_str()));
}

// The upload job and its driver; none when the ID names a job this call did not make.
std::pair<std::shared_ptr<Job>, std::shared_ptr<Driver>> CreateUploadJob(const ContextPtr& ctx,
                                                                   const Settings& settings,
                                                                   const LogPtr& log) {
  auto jobCtx = ctx ? ctx : Context::Background();
  auto driver = std::make_shared<Driver>(settings.Client, settings.UploadWaits,
                                         settings.Manager->Environment());
  bool made = false;
  auto managed = settings.Manager->CreateJob(
      jobCtx, settings.JobID, [&](const ContextPtr& parent, const std::string& id) {
        made = true;
        return NewJob(parent, id, driver, log, settings.Timing);
      });
  if (!made) return {};
  auto job = std::static_pointer_cast<Job>(managed);
  job->SetName(settings.JobName);
  return {job, driver};
}

// Ends a job that will get no items: the error goes to its log, the host gets its last record.
Error EndJob(const std::shared_ptr<Job>& job, Error err) {
  job->Log->Println(err.Message());
  job->Abort();
  return err;
}

}  // namespace

Result<void> Settings::validate() const {
  if (JobID.empty()) return Fail("`JobID` is missing");
  if (FolderAssetID.empty()) return Fail("Please set the `FolderID` of the target asset");
  if (!Client) return Fail("Please set a http `Client`");
  if (!Manager || Manager->Type != transfer::TransferType::Upload) {
    return Fail("An upload manager is required to be set and to be configured for uploads");
  }
  return {};
}

std::pair<int64_t, int64_t> GetFileCountAndTotalBytes(
    const std::vector<std::shared_ptr<transfer::JobItem>>& items) {
  int64_t count = 0, bytes = 0;
  for (const auto& item : items) {
    if (auto file = std::dynamic_pointer_cast<File>(item)) {
      ++count;
      bytes += file->Size();
    }
  }
  return {count, bytes};
}

namespace {

// The steps of Paths; `logPath` is set once the job that owns the opened log exists.
Result<void> StartUpload(const ContextPtr& ctx, const std::vector<std::string>& paths,
                         const Settings& settings, std::string& logPath) {
  if (auto r = settings.validate(); !r) return Fail(r.error());
  // Without a path there is no folder to keep the log in, and nothing to do.
  if (paths.empty()) return Fail("Nothing to upload");
  const std::string first = CleanPath(paths.front());
  const auto sep = first.find_last_of('/');
  const std::string logFolder =
      sep == std::string::npos ? "." : (sep == 0 ? "/" : first.substr(0, sep));
  // Refused before any log is chosen: the running job of this ID owns the log of this ID.
  if (settings.Manager->GetJobByID(settings.JobID)) return Fail(AlreadyRunning(settings));
  auto log = SetupLogFilePath(settings, logFolder);
  if (!log) return Fail(log.error());
  if (!*log) return Fail(AlreadyRunning(settings));

  auto [job, driver] = CreateUploadJob(ctx, settings, *log);
  if (!job) {
    // Made under this ID meanwhile: the log just opened is no job's.
    logger::Close(settings.JobID);
    return Fail(AlreadyRunning(settings));
  }
  logPath = logger::GetLogFilePath(*log);
  auto skipped = [&job, &driver](const std::string& path, const std::optional<EntryInfo>& info,
                                 const Error& err) { driver->AddSkippedItem(*job, path, info, err); };

  std::vector<std::shared_ptr<transfer::JobItem>> items;
  for (const auto& given : paths) {
    if (job->IsCanceled()) return Fail("Job was canceled");
    const std::string path = CleanPath(given);
    auto st = StatPath(path, true);
    if (!st) {
      const bool missing = errno == ENOENT || errno == ENOTDIR;
      driver->AddSkippedItem(*job, 
          given, std::nullopt,
          Error(Sprintf(missing ? "Skipping upload because the path does not exist: \"%s\"\n%s"
                                : "Skipping upload. Failed to read the path: \"%s\"\n%s",
                        EscapeControls(given).c_str(), st.error().Message().c_str())));
      continue;
    }
    if (!IsValidUtf8(path)) {
      driver->AddSkippedItem(*job, given, st->Info,
                          Error(Sprintf("Skipping upload. The name is not valid UTF-8: \"%s\"",
                                        EscapeControls(given).c_str())));
      continue;
    }
    if (st->IsDir) {
      auto contents = GetFolderContents(job->Ctx, path, settings.FolderAssetID, job->ID,
                                        settings.IncludeHiddenFiles, skipped);
      if (contents.Err) {
        driver->AddSkippedItem(*job, given, st->Info,
                            Error(Sprintf("Skipping upload. Failed to read the path: \"%s\"\n%s",
                                          EscapeControls(given).c_str(),
                                          contents.Err->Message().c_str())));
        continue;
      }
      items.insert(items.end(), contents.Items.begin(), contents.Items.end());
    } else if (st->IsRegular) {
      auto file = NewFile(path, job->ID, st->Info);
      file->SetParentAssetID(settings.FolderAssetID);
      items.push_back(std::move(file));
    } else {
      driver->AddSkippedItem(*job, given, st->Info,
                          Error(Sprintf("Skipping upload. Not a regular file or folder: \"%s\"",
                                        EscapeControls(given).c_str())));
    }
  }

  // uploadItems
  if (job->IsCanceled()) return Fail("Job was canceled");
  if (items.empty()) return Fail(EndJob(job, Error("Nothing to upload")));
  auto [count, totalBytes] = GetFileCountAndTotalBytes(items);
  if (auto allowed = permissions::CanUpload(job->Ctx, settings.FolderAssetID, count,
                                            totalBytes, settings.Client);
      !allowed) {
    return Fail(EndJob(job, Error(Sprintf("%s\nTotal files: %lld | total bytes: %lld",
                                          allowed.error().Message().c_str(),
                                          static_cast<long long>(count),
                                          static_cast<long long>(totalBytes)))));
  }
  if (!settings.JournalFolder.empty()) PlanResume(*job, *driver, items, paths, settings);
  driver->ConnectToSocketChannels(*job, settings.FolderAssetID, settings.Manager->Realtime());
  driver->AddItems(*job, items);
  job->EndFileFetching();
  return {};
}

}  // namespace

PathsResult Paths(const ContextPtr& ctx, const std::vector<std::string>& paths,
                  const Settings& settings) {
  PathsResult result;
  if (auto started = StartUpload(ctx, paths, settings, result.LogPath); !started) {
    result.Err = started.error();
  }
  return result;
}

}  // namespace tandrel::upload
