// The "upload-paths" command: names the job and its log when the host did not, runs the upload
// entry (which opens the job log, walks the paths and starts the job) and answers under the
// host's response event with {"error":...}. An upload that cannot start also gets an
// "Upload failed" notice, and its error goes to the job log (or the process log when there is
// none).
//
// The handler keeps no state; several uploads may start at once, each on its command's task. It
// returns when the items are in the job, not when their bytes have arrived. A job ID that names a
// running download job is refused: the two jobs would share one log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "bridge/engine_control.h"
#include "bridge/wire.h"

namespace tandrel::bridge {

inline constexpr const char* kUploadFailedTitle = "Upload failed";

// Data of "upload-paths".
struct UploadPaths {
  std::string JobID;
  std::string JobName;
  std::string FolderID;
  std::string LogFileName;
  std::string LogFolderPath;
  std::vector<std::string> Paths;

  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("jobName", JobName);
    v("folderAssetId", FolderID);
    v("logFileName", LogFileName);
    v("logFolderPath", LogFolderPath);
    v("paths", Paths);
  }
};

struct UploadPathsWithResponse {
  std::string ResponseEvent;
  UploadPaths Data;

  template <class V>
  void JsonFields(V& v) {
    v("responseEvent", ResponseEvent);
    v("data", Data);
  }
};

// "Upload Batch" unless there is exactly one path; then its last element ("/" and "\" both
// separate, trailing separators and a drive name dropped, "." for an empty path) without its
// extension.
std::string CreateUploadJobName(const std::vector<std::string>& paths);

// What the handler needs: the host link and the engine (whose running download jobs' IDs are
// refused).
struct UploadDeps {
  // Sends an event to the host (IPC::Send).
  SendFunc send;
  std::shared_ptr<const EngineControl> engine;
};

void OnUploadPaths(const UploadDeps& deps, const json::RawJson& data);

}  // namespace tandrel::bridge
