// The payloads of the host's commands ("data" of each line), declared once: the helper decodes
// them, a host (tandrel) encodes them. Members that a host may leave out are omitted when
// empty; a decoder leaves a missing or null member at its default, so a left-out member and an
// empty one mean the same.
//
// Plain values; any task may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tandrel::protocol {

// The host's transfer preferences, sent with "wakeup" and again with "set-transfer-bandwidth"
// and "update-proxy-settings". The proxy password is a secret: never logged or printed.
struct Preferences {
  bool ThrottleDownload = false;
  bool ThrottleUpload = false;
  int64_t DownloadBandwidth = 0;  // megabits per second
  int64_t UploadBandwidth = 0;    // megabits per second
  std::string ConflictResolution;
  std::string ProxySetting;  // "auto", "none", or anything else for a fixed server
  std::string ProxyServer;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool Mhl = false;  // keep ASC MHL records of downloads
  // An interrupted job asked for again goes on where it stopped. Always written: a member left
  // out means true.
  bool Resume = true;

  template <class V>
  void JsonFields(V& v) {
    v("throttle-download", ThrottleDownload);
    v("throttle-upload", ThrottleUpload);
    v("download-bandwidth", DownloadBandwidth);
    v("upload-bandwidth", UploadBandwidth);
    v("conflict-resolution", ConflictResolution, json::kOmitEmpty);
    v("proxy-setting", ProxySetting, json::kOmitEmpty);
    v("proxy-server", ProxyServer, json::kOmitEmpty);
    v("proxy-username", ProxyUsername, json::kOmitEmpty);
    v("proxy-password", ProxyPassword, json::kOmitEmpty);
    v("mhl", Mhl, json::kOmitEmpty);
    v("resume", Resume);
  }
};

// Data of "wakeup".
struct StartupPayload {
  Preferences Prefs;
  std::string AppVersion;
  template <class V>
  void JsonFields(V& v) {
    v("preferences", Prefs);
    v("version", AppVersion);
  }
};

// Data of "credentials". Both tokens are secrets.
struct CredentialsPayload {
  std::string Token;
  std::string RefreshToken;
  template <class V>
  void JsonFields(V& v) {
    v("token", Token);
    v("refreshToken", RefreshToken);
  }
};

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

// Data of "download-assets", apart from "assets": the service's own asset records, which the
// helper decodes as the engine's records (bridge/download_handler.h). "assetIds" is absent
// (nullopt) when the member is missing or null.
struct DownloadAssets {
  std::string JobID;
  std::string JobName;
  std::string TargetFolderPath;
  std::optional<std::vector<std::string>> AssetIds;
  std::vector<std::string> ExcludeAssetIds;
  std::string LogFileName;
  std::string LogFolderPath;
  std::string ProxyResolution;  // "" or "original", else the rendition asked for
  std::optional<ReviewLinkHeadersPayload> ReviewLinkHeaders;
  bool ReviewLinkDownloadAll = false;

  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("jobName", JobName);
    v("destination", TargetFolderPath, json::kOmitEmpty);
    v("assetIds", AssetIds, json::kOmitEmpty);
    v("excludedAssets", ExcludeAssetIds, json::kOmitEmpty);
    v("logFileName", LogFileName);
    v("logFolderPath", LogFolderPath);
    v("proxy", ProxyResolution, json::kOmitEmpty);
    v("reviewLinkHeaders", ReviewLinkHeaders, json::kOmitEmpty);
    v("reviewLinkDownloadAll", ReviewLinkDownloadAll, json::kOmitEmpty);
  }
};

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

// Data of "conform-download" (not wrapped in a response envelope). Of the download members only
// "jobId", "jobName", "destination", "logFileName", "logFolderPath" and "proxy" are used.
struct ConformDownload : DownloadAssets {
  std::string ListPath;
  std::string FolderID;
  std::string AccountID;

  template <class V>
  void JsonFields(V& v) {
    DownloadAssets::JsonFields(v);
    v("listPath", ListPath);
    v("folderAssetId", FolderID);
    v("accountId", AccountID);
  }
};

// The data of "download-assets" and "upload-paths": the payload under "data", and the event the
// helper answers with.
template <class T>
struct WithResponse {
  std::string ResponseEvent;
  T Data;

  template <class V>
  void JsonFields(V& v) {
    v("responseEvent", ResponseEvent);
    v("data", Data);
  }
};

// Data of "job-reorder".
struct JobReorder {
  std::string JobID;
  std::string NextJobID;
  std::string PrevJobID;
  std::string TransferType;  // "upload", or anything else for downloads
  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("nextJobId", NextJobID);
    v("prevJobId", PrevJobID);
    v("transferType", TransferType);
  }
};

// The data of "cancel-download-jobs" and "cancel-upload-jobs": the job IDs. That of
// "update-conflict-setting" is the rule's name as a JSON string.
using CancelJobs = std::vector<std::string>;

}  // namespace tandrel::protocol
