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

#include "bridge/ipc.h"
#include "bridge/wire.h"
#include "common/format.h"
#include "common/json.h"
#include "bridge/engine_control.h"
#include "engine/api/asset.h"

namespace tandrel::bridge {

inline constexpr const char* kDownloadFailedTitle = "Download failed";

// The review link's credentials as the host sends them. The password is never written anywhere.
struct ReviewLinkHeadersPayload {
  std::string ID;
  std::string Password;
  template <class V>
  void JsonFields(V& v) {
    v("reviewLinkId", ID);
    v("reviewLinkPassword", Password);
  }
};

// Data of "download-assets". The lists are absent (nullopt) when the member is missing or null.
struct DownloadAssets {
  std::string JobID;
  std::string JobName;
  std::string TargetFolderPath;
  std::optional<std::vector<std::string>> AssetIds;
  std::vector<std::string> ExcludeAssetIds;
  std::optional<std::vector<api::Asset>> Assets;
  std::string LogFileName;
  std::string LogFolderPath;
  api::ProxyResolution ProxyResolution;
  ReviewLinkHeadersPayload ReviewLinkHeaders;
  bool ReviewLinkDownloadAll = false;

  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("jobName", JobName);
    v("destination", TargetFolderPath);
    v("assetIds", AssetIds);
    v("excludedAssets", ExcludeAssetIds);
    v("assets", Assets);
    v("logFileName", LogFileName);
    v("logFolderPath", LogFolderPath);
    v("proxy", ProxyResolution);
    v("reviewLinkHeaders", ReviewLinkHeaders);
    v("reviewLinkDownloadAll", ReviewLinkDownloadAll);
  }
};

struct DownloadAssetsWithResponse {
  std::string ResponseEvent;
  DownloadAssets Data;

  template <class V>
  void JsonFields(V& v) {
    v("responseEvent", ResponseEvent);
    v("data", Data);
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
