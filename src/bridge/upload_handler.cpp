#include "bridge/upload_handler.h"

#include "bridge/download_handler.h"
#include "common/format.h"
#include "engine/fileutils/fileutils.h"
#include "engine/logger/log_manager.h"
#include "protocol/answers.h"
#include "protocol/commands.h"

namespace tandrel::bridge {

namespace {

void notice(const UploadDeps& deps, std::string text) {
  SendErrorNotice(deps.send, kUploadFailedTitle, std::move(text));
}

}  // namespace

std::string CreateUploadJobName(const std::vector<std::string>& paths) {
  if (paths.size() != 1) return "Upload Batch";
  std::string path = paths.front();
  // A drive or volume name ("C:") is not part of the last element.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.erase(0, 2);
  }
  const size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return path.empty() ? "." : fileutils::RemoveExtension(path.substr(0, 1));
  const size_t sep = path.find_last_of("/\\", end);
  const size_t start = sep == std::string::npos ? 0 : sep + 1;
  return fileutils::RemoveExtension(path.substr(start, end + 1 - start));
}

void OnUploadPaths(const UploadDeps& deps, const json::RawJson& data) {
  protocol::WithResponse<protocol::UploadPaths> payload;
  if (auto r = json::Decode(data.text, payload); !r) {
    notice(deps, r.error().Message());
    return;
  }
  protocol::UploadPaths& p = payload.Data;
  const std::string jobName = p.JobName.empty() ? CreateUploadJobName(p.Paths) : p.JobName;
  const std::string logFileName =
      p.LogFileName.empty() ? CreateLogFilename(jobName) : p.LogFileName;

  std::optional<Error> err;
  std::string logPath;
  if (deps.engine->IsRunning(transfer::TransferType::Download, p.JobID)) {
    // The download job of this ID owns the job log of this ID.
    err = Error(Sprintf("Job %s is a download job and can not upload", p.JobID.c_str()));
  } else {
    upload::Settings settings;
    settings.JobID = p.JobID;
    settings.JobName = jobName;
    settings.FolderAssetID = p.FolderID;
    settings.LogFolderPath = p.LogFolderPath;
    settings.LogFileName = logFileName;
    settings.IncludeHiddenFiles = true;
    auto result = deps.engine->Upload(p.Paths, std::move(settings));
    err = std::move(result.Err);
    logPath = std::move(result.LogPath);
  }

  deps.send(payload.ResponseEvent, protocol::UploadResponse{err, logPath});
  if (err) {
    // The process log: the entry has written the error into the job log it opened, and the log
    // of a refused ID belongs to the running job of that ID.
    logger::manager().DefaultLogger()->Println(err->Message());
    notice(deps, err->Message());
  }
}

}  // namespace tandrel::bridge
