// The "download-assets" command: names the job and its log when the host did not, runs the
// download entry that fits the payload (asset records, asset IDs or a whole review link; the
// entry opens and hands on the job log, the handler never touches log files) and answers under the
// host's response event with {"error":...,"paths":[...]}. A download that cannot start or fails
// also gets a "Download failed" notice, sent directly on the channel.
//
// The handler keeps no state; several downloads may be planned at once, each on its command's
// task. It returns when the job is planned, not when its bytes have arrived. A job ID that names
// a running upload job is refused: the two jobs would share one log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/engine_control.h"
#include "bridge/ipc.h"
#include "bridge/notice.h"
#include "common/format.h"
#include "common/json.h"
#include "engine/api/asset.h"
#include "protocol/commands.h"

namespace tandrel::bridge {

inline constexpr const char* kDownloadFailedTitle = "Download failed";

// Data of "download-assets": the protocol's payload with the service's asset records, as the
// engine reads them. "assets" is absent (nullopt) when the member is missing or null.
struct DownloadAssets : protocol::DownloadAssets {
  std::optional<std::vector<api::Asset>> Assets;

  template <class V>
  void JsonFields(V& v) {
    protocol::DownloadAssets::JsonFields(v);
    v("assets", Assets, json::kOmitEmpty);
  }
};

// "jobName"; else the single asset record's name, "Download Batch" for other record lists or
// for more than one ID, and "Download" otherwise.
std::string CreateDownloadJobName(const DownloadAssets& payload);

// "<job name without extension, cleaned> <yyyy-Mon-d HH-MM-SS>.log" in local time.
std::string CreateLogFilename(const std::string& jobName,
                              SystemTime now = std::chrono::system_clock::now());

// What the handler needs: the host link and the engine (whose running upload jobs' IDs are
// refused).
struct DownloadDeps {
  // Sends an event to the host (IPC::Send).
  SendFunc send;
  std::shared_ptr<const EngineControl> engine;
};

void OnDownloadAssets(const DownloadDeps& deps, const json::RawJson& data);

}  // namespace tandrel::bridge
