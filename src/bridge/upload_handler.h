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

#include "bridge/engine_control.h"
#include "bridge/notice.h"
#include "common/json.h"

namespace tandrel::bridge {

inline constexpr const char* kUploadFailedTitle = "Upload failed";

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
