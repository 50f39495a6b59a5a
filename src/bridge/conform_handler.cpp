#include "bridge/conform_handler.h"

#include "common/format.h"
#include "common/task.h"
#include "engine/conform/edit_list.h"
#include "engine/conform/search.h"
#include "engine/conform/search_report.h"
#include "engine/download/job.h"

namespace tandrel::bridge {

namespace {

// U+1F575 U+FE0F U+200D U+2642 U+FE0F, a space and the text: 34 bytes.
constexpr const char* kBeginSearchTitle =
    "\xf0\x9f\x95\xb5\xef\xb8\x8f\xe2\x80\x8d\xe2\x99\x82\xef\xb8\x8f BEGIN SEARCH FOR:";

void notice(const ConformDeps& deps, std::string text) {
  SendErrorNotice(deps.send, kDownloadFailedTitle, std::move(text));
}

download::Settings DownloadSettings(const protocol::ConformDownload& p) {
  download::Settings s;
  s.JobID = p.JobID;
  s.JobName = p.JobName;
  s.TargetFolderPath = p.TargetFolderPath;
  s.LogFolderPath = p.LogFolderPath;
  s.LogFileName = p.LogFileName;
  s.Proxy = p.ProxyResolution;
  return s;
}

// Failed items "failed-<first>", "failed-<first + 1>", ... of the job, one per name.
void AddFailedNames(download::Job& job, const std::vector<std::string>& names, size_t first,
                    const Error& reason) {
  std::vector<download::SkippedAsset> failed;
  for (size_t i = 0; i < names.size(); ++i) {
    failed.push_back({Sprintf("failed-%zu", first + i), names[i], 0});
  }
  download::AddSkippedAssets(job, failed, reason);
}

// Searches, records the missing and the unsearched names and plans the download of what was
// found.
void conform(const ConformDeps& deps, const std::shared_ptr<download::Job>& job,
             const protocol::ConformDownload& p, const std::vector<std::string>& names,
             const std::vector<std::string>& unsearched,
             const std::shared_ptr<logger::FileLogger>& log) {
  auto result =
      conform::SearchFolder(job->Ctx, p.FolderID, p.AccountID, names, deps.engine->Client());
  // A cancel has already wound the job up: nothing more belongs to it.
  if (job->IsCanceled()) return;
  if (result.Err) {
    // Nothing was searched: each name fails with the reason, not as "not found".
    log->Println(result.Err->Message());
  } else {
    log->Println(conform::PrettyPrintReport(result.Found, result.Missing));
  }
  AddFailedNames(*job, result.Missing, 0, result.Err ? *result.Err : Error(kFileNotFoundOnTandrel));
  if (!unsearched.empty()) {
    AddFailedNames(*job, unsearched, result.Missing.size(),
                   Error(Sprintf("Not searched: the edit list names more than %zu files",
                                 deps.maxSearchNames)));
  }

  if (result.Found.empty()) {
    log->Println("---- Nothing to download ----");
    job->EndFileFetching();
    return;
  }
  if (job->IsCanceled()) return;
  log->Println("---- Downloading ----");
  download::Settings settings = DownloadSettings(p);
  settings.ExistingJob = job;
  auto planned =
      deps.engine->DownloadAssets(conform::MapToAssets(result.Found), std::move(settings));
  if (planned.Err) {
    // The planner wrote the refusal into the job's log. A refusal before planning leaves the
    // job open; it ends with what it holds.
    job->EndFileFetching();
    notice(deps, planned.Err->Message());
  }
}

}  // namespace

void OnConformDownload(const ConformDeps& deps, const json::RawJson& data) {
  protocol::ConformDownload p;
  if (auto r = json::Decode(data.text, p); !r) {
    notice(deps, "Internal Error. " + r.error().Message() + "\n");
    return;
  }
  // An upload job of this ID owns the job log of this ID: nothing of this download may touch it.
  if (deps.engine->IsRunning(transfer::TransferType::Upload, p.JobID)) {
    notice(deps, Sprintf("Job %s is an upload job and can not download", p.JobID.c_str()));
    return;
  }
  // The planner opens the job log and hands it to the job; the list is read with the log open,
  // so that a list that cannot be read is reported there too.
  conform::ParseResult names;
  auto begun =
      deps.engine->BeginDownload(DownloadSettings(p), [&](logger::FileLogger&) -> Result<void> {
        names = conform::GetFileNamesFromFile(p.ListPath);
        if (names.Err) return Fail(*names.Err);
        return {};
      });
  if (begun.NoLog) {
    notice(deps, "Internal Error. " + begun.Err->Message() + "\n");
    return;
  }
  if (begun.Err) {
    notice(deps, begun.Err->Message());
    return;
  }
  auto job = begun.Begun;
  auto log = begun.Log;

  if (names.Names.empty()) {
    log->Println("Found no filename(s) to download in " + EscapeControls(p.ListPath));
    job->EndFileFetching();
    return;
  }
  std::vector<std::string> unsearched;
  if (names.Names.size() > deps.maxSearchNames) {
    log->Println(Sprintf("The edit list names %zu files; the first %zu are searched",
                         names.Names.size(), deps.maxSearchNames));
    unsearched.assign(names.Names.begin() + static_cast<std::ptrdiff_t>(deps.maxSearchNames),
                      names.Names.end());
    names.Names.resize(deps.maxSearchNames);
  }
  log->Println(conform::PrettyPrintList(kBeginSearchTitle, names.Names));
  Go([deps, job, p = std::move(p), names = std::move(names.Names),
      unsearched = std::move(unsearched), log] { conform(deps, job, p, names, unsearched, log); });
}

}  // namespace tandrel::bridge
