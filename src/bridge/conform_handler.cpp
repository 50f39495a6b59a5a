#include "bridge/conform_handler.h"

#include "bridge/parse/edit_list.h"
#include "bridge/search/folder.h"
#include "bridge/search/report.h"
#include "common/format.h"
#include "common/task.h"
#include "engine/download/entry.h"
#include "engine/download/job.h"
#include "engine/logger/log_manager.h"

namespace tandrel::bridge {

namespace {

// U+1F575 U+FE0F U+200D U+2642 U+FE0F, a space and the text: 34 bytes.
constexpr const char* kBeginSearchTitle =
    "\xf0\x9f\x95\xb5\xef\xb8\x8f\xe2\x80\x8d\xe2\x99\x82\xef\xb8\x8f BEGIN SEARCH FOR:";

void notice(const ConformDeps& deps, std::string text) {
  deps.notices->Send(NewMessage(kMessageTypeError, kDownloadFailedTitle, std::move(text)));
}

download::Settings downloadSettings(const ConformDeps& deps, const ConformDownloadSettings& p) {
  download::Settings s;
  s.JobID = p.JobID;
  s.JobName = p.JobName;
  s.TargetFolderPath = p.TargetFolderPath;
  s.Client = deps.client;
  s.Manager = deps.download;
  s.LogFolderPath = p.LogFolderPath;
  s.LogFileName = p.LogFileName;
  s.Proxy = p.ProxyResolution;
  s.Timing = deps.timing;
  s.Conflict = deps.conflict;
  return s;
}

// Searches, records the missing names and plans the download of what was found.
void conform(const ConformDeps& deps, const std::shared_ptr<download::Job>& job,
             const ConformDownloadSettings& p, const std::vector<std::string>& names,
             const std::shared_ptr<logger::FileLogger>& log) {
  auto result = search::Folder(job->Context, p.FolderID, p.AccountID, names, deps.client);
  // A cancel has already wound the job up: nothing more belongs to it.
  if (job->IsCanceled()) return;
  log->Println(search::PrettyPrintReport(result.Found, result.Missing));

  std::vector<download::SkippedAsset> missing;
  for (size_t i = 0; i < result.Missing.size(); ++i) {
    missing.push_back({Sprintf("failed-%zu", i), result.Missing[i], 0});
  }
  download::AddSkippedAssets(*job, missing, Error(kFileNotFoundOnTandrel));

  if (result.Found.empty()) {
    log->Println("---- Nothing to download ----");
    job->EndFileFetching();
    return;
  }
  if (job->IsCanceled()) return;
  log->Println("---- Downloading ----");
  download::Settings settings = downloadSettings(deps, p);
  settings.ExistingJob = job;
  auto planned = download::Assets(Context::Background(), search::MapToAssets(result.Found),
                                  settings);
  if (planned.Err) {
    log->Println(planned.Err->Message());
    // A refusal before planning leaves the job open; it ends with what it holds.
    job->EndFileFetching();
    notice(deps, planned.Err->Message());
  }
}

}  // namespace

void OnConformDownload(const ConformDeps& deps, const json::RawJson& data) {
  ConformDownloadSettings p;
  if (auto err = json::Decode(data.text, p)) {
    notice(deps, "Internal Error. " + err->Message() + "\n");
    return;
  }
  // An upload job of this ID owns the job log of this ID: nothing of this download may touch it.
  if (!p.JobID.empty() && deps.upload && deps.upload->GetJobByID(p.JobID)) {
    notice(deps, Sprintf("Job %s is an upload job and can not download", p.JobID.c_str()));
    return;
  }
  const std::string logFolder = p.LogFolderPath.empty() ? p.TargetFolderPath : p.LogFolderPath;
  auto log = logger::InitWithID(p.JobID, logFolder, p.LogFileName);
  if (!log) {
    notice(deps, "Internal Error. " + log.error().Message() + "\n");
    return;
  }

  // Without a job to own the log, it is closed here, with the reason in it.
  auto refuse = [&](const Error& err) {
    (*log)->Println(err.Message());
    if (!deps.download->GetJobByID(p.JobID)) logger::Close(p.JobID);
    notice(deps, err.Message());
  };
  auto names = parse::GetFileNamesFromFile(p.ListPath);
  if (names.Err) return refuse(*names.Err);
  // Settings the planner would refuse are refused before the job exists: a job registered for
  // a download that can never be planned would never end.
  const download::Settings settings = downloadSettings(deps, p);
  if (auto err = settings.validate()) return refuse(*err);

  // The job as the download planner would make it, so that it continues this one.
  auto job = std::dynamic_pointer_cast<download::Job>(deps.download->CreateJob(
      download::createDownloadContext(Context::Background(), settings), p.JobID,
      download::JobMaker(deps.client, *log, deps.timing)));
  if (!job || job->GetTransferType() != transfer::TransferType::Download) {
    return refuse(Error(Sprintf("Job %s already exists and is not a download job", p.JobID.c_str())));
  }
  job->SetName(p.JobName);

  if (names.Names.empty()) {
    (*log)->Println("Found no filename(s) to download in " + p.ListPath);
    job->EndFileFetching();
    return;
  }
  (*log)->Println(search::prettyPrint(kBeginSearchTitle, names.Names));
  Go([deps, job, p = std::move(p), names = std::move(names.Names), log = *log] {
    conform(deps, job, p, names, log);
  });
}

}  // namespace tandrel::bridge
