/*
 * Turns the parsed command line and the host's environment into what a run sends the helper: a job
 * ID, the job's name and folders, the preferences of "wakeup" and the transfer command. Relative
 * paths are resolved against the current folder before they go into a payload. The proxy password
 * and the review-link password are taken from the environment only when the matching option is
 * set.
 */
#include "cli/commands.h"

#include <filesystem>
#include <random>

#include "common/format.h"
#include "common/strings.h"
#include "protocol/names.h"

namespace tandrel::cli {
namespace {

namespace fs = std::filesystem;

std::string WithoutExtension(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot is not an extension: ".hidden" stays whole, while "a.tar.gz" becomes "a.tar".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The members a download and a conform download share.
void FillDownload(protocol::DownloadAssets& data, const Options& o, const HostEnvironment& env,
                  const std::string& jobId, const std::string& logName) {
  data.JobID = jobId;
  data.JobName = EffectiveJobName(o);
  data.LogFolderPath = LogDir(o, env);
  data.LogFileName = logName;
  data.TargetFolderPath = Destination(o);
  data.ProxyResolution = o.rendition;
}

}  // namespace

std::string RandomJobId(std::string_view command) {
  std::random_device rd;
  // The random value is padded to eight hex digits, for example "tandrel-upload-0000beef".
  return Sprintf("tandrel-%.*s-%08x", static_cast<int>(command.size()), command.data(), rd());
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  // On failure the path is returned unchanged; otherwise "a/./b/../c" becomes "<current
  // folder>/a/c".
  return ec ? path : abs.lexically_normal().string();
}

std::string EffectiveJobName(const Options& o) {
  if (!o.jobName.empty()) return o.jobName;
  switch (o.command) {
    case Command::kUpload:
      // The path is made absolute first, so a relative operand is named after what it resolves to.
      return o.operands.size() == 1 ? WithoutExtension(PathBase(Absolute(o.operands[0])))
                                    : "Upload Batch";
    case Command::kConform:
      // A conform run reads the edit list from its first operand, so one operand must be present.
      return WithoutExtension(PathBase(o.operands[0]));
    default:
      // A download without asset IDs is the review link's download-all case.
      if (o.operands.empty()) return "Review link";
      return o.operands.size() == 1 ? "Download" : "Download Batch";
  }
}

std::string Destination(const Options& o) { return Absolute(o.to.empty() ? "." : o.to); }

std::string BaseDir(const Options& o) {
  if (o.command == Command::kUpload) {
    // Uploaded files are shown from the folder that holds what was named.
    if (o.operands.size() == 1) return fs::path(Absolute(o.operands[0])).parent_path().string();
    return Absolute(".");
  }
  return Destination(o);
}

std::string LogDir(const Options& o, const HostEnvironment& env) {
  if (!o.logDir.empty()) return Absolute(o.logDir);
  // An upload has no destination folder, so its log falls back to the host's default log folder.
  if (o.command == Command::kUpload) return env.defaultLogDir;
  return Destination(o);
}

protocol::Preferences Bandwidth(const Options& o, int64_t limitMbps) {
  protocol::Preferences p;
  // Only the command's own direction is throttled; for a download with limit 50, DownloadBandwidth
  // is 50 and UploadBandwidth 0, and a limit of 0 or less turns both off.
  p.ThrottleDownload = o.command != Command::kUpload && limitMbps > 0;
  p.ThrottleUpload = o.command == Command::kUpload && limitMbps > 0;
  p.DownloadBandwidth = p.ThrottleDownload ? limitMbps : 0;
  p.UploadBandwidth = p.ThrottleUpload ? limitMbps : 0;
  return p;
}

protocol::Preferences StartPreferences(const Options& o, const HostEnvironment& env,
                                       int64_t limitMbps) {
  protocol::Preferences p = Bandwidth(o, limitMbps);
  p.ConflictResolution = o.conflict;
  p.Mhl = o.mhl;
  std::string mode = o.proxyMode.empty() ? "none" : o.proxyMode;
  // The option value "server" is sent as "static"; any other mode passes through as given.
  p.ProxySetting = mode == "server" ? "static" : mode;
  if (mode == "server") {
    p.ProxyServer = o.proxyServer;
    // The password is sent only when a proxy user is given.
    if (!o.proxyUser.empty()) {
      p.ProxyUsername = o.proxyUser;
      p.ProxyPassword = env.proxyPassword;
    }
  }
  return p;
}

TransferCommand MakeTransferCommand(const Options& o, const HostEnvironment& env,
                                    const std::string& jobId, const std::string& responseEvent,
                                    const std::string& logName) {
  switch (o.command) {
    case Command::kDownload: {
      protocol::WithResponse<protocol::DownloadAssets> command{responseEvent, {}};
      protocol::DownloadAssets& data = command.Data;
      FillDownload(data, o, env, jobId, logName);
      // With no operands, AssetIds keeps its default value.
      if (!o.operands.empty()) data.AssetIds = o.operands;
      data.ExcludeAssetIds = o.exclude;
      if (!o.reviewLink.empty()) {
        data.ReviewLinkHeaders = {o.reviewLink, env.reviewLinkPassword};
        // The review link's headers carry the password from the environment; all assets are
        // downloaded when no IDs were named.
        data.ReviewLinkDownloadAll = o.operands.empty();
      }
      return {protocol::kDownloadAssets, std::move(command)};
    }
    case Command::kUpload: {
      protocol::WithResponse<protocol::UploadPaths> command{responseEvent, {}};
      protocol::UploadPaths& data = command.Data;
      data.JobID = jobId;
      data.JobName = EffectiveJobName(o);
      data.LogFolderPath = LogDir(o, env);
      data.LogFileName = logName;
      data.FolderID = o.folder;
      // Each path is made absolute here against tandrel's current folder.
      for (const auto& p : o.operands) data.Paths.push_back(Absolute(p));
      return {protocol::kUploadPaths, std::move(command)};
    }
    case Command::kConform: {
      // A conform download carries no response event, unlike the other two commands.
      protocol::ConformDownload data;
      FillDownload(data, o, env, jobId, logName);
      data.ListPath = Absolute(o.operands[0]);
      data.FolderID = o.folder;
      data.AccountID = o.account;
      return {protocol::kConformDownload, std::move(data)};
    }
    case Command::kNone:
      break;
  }
  // Command::kNone gives a command whose type is nullptr.
  return {};
}

}  // namespace tandrel::cli
