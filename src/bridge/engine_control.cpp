/*
 * Implements EngineControl over one EngineParts value that is held unchanged for the object's
 * lifetime. Download requests gain the engine's client, manager, conflict rule, timing, MHL
 * setting and journal folder in WithEngine before reaching the download planners. Uploads fill
 * their own settings from the same parts. Queue operations pick a manager by direction and forward
 * to it, so the object keeps no state beyond the parts.
 */
#include "bridge/engine_control.h"

#include "engine/transfer/manager.h"

namespace tandrel::bridge {
namespace {

class ManagerEngineControl : public EngineControl {
 public:
  explicit ManagerEngineControl(EngineParts parts) : parts_(std::move(parts)) {}

  download::DownloadResult DownloadAssets(const std::vector<api::Asset>& assets,
                                          download::Settings settings) const override;
  download::DownloadResult DownloadAssetsByID(const std::vector<std::string>& ids,
                                              download::Settings settings) const override;
  download::DownloadResult DownloadReviewLink(download::Settings settings) const override;
  download::BegunJob BeginDownload(
      download::Settings settings,
      const std::function<Result<void>(logger::FileLogger& log)>& check) const override;
  upload::PathsResult Upload(const std::vector<std::string>& paths,
                             upload::Settings settings) const override;
  const client::ClientPtr& Client() const override { return parts_.client; }
  bool IsRunning(transfer::TransferType type, const std::string& id) const override;
  Result<void> CancelJob(transfer::TransferType type, const std::string& id) const override;
  void MoveJobBefore(transfer::TransferType type, const std::string& id,
                     const std::string& beforeID) const override;
  void MoveJobAfter(transfer::TransferType type, const std::string& id,
                    const std::string& afterID) const override;
  void SetBandwidth(transfer::TransferType type,
                    std::optional<int64_t> bytesPerSecond) const override;
  void SetProxy(const proxy::ProxySettings& settings) const override;
  void SetConflictRule(const std::string& rule) const override;

 private:
  download::Settings WithEngine(download::Settings settings) const;
  const std::shared_ptr<transfer::Manager>& manager(transfer::TransferType type) const;

  const EngineParts parts_;
};

// Overwrites whatever the handler set in these fields, so the engine's own parts always apply.
// Downloads get the journal folder only when resume is on; otherwise the empty string means no
// journal is kept.
download::Settings ManagerEngineControl::WithEngine(download::Settings settings) const {
  settings.Client = parts_.client;
  settings.Manager = parts_.download;
  settings.Conflict = parts_.conflict;
  settings.Timing = parts_.transferTiming;
  settings.Mhl = parts_.mhl;
  settings.MhlNotice = parts_.mhlNotice;
  settings.JournalFolder = parts_.resume ? parts_.journals : "";
  return settings;
}

const std::shared_ptr<transfer::Manager>& ManagerEngineControl::manager(
    transfer::TransferType type) const {
  // Any direction other than Upload selects the download manager.
  return type == transfer::TransferType::Upload ? parts_.upload : parts_.download;
}

download::DownloadResult ManagerEngineControl::DownloadAssets(const std::vector<api::Asset>& assets,
                                                       download::Settings settings) const {
  // This entry runs under Context::Background rather than under a context supplied by the caller.
  return download::Assets(Context::Background(), assets, WithEngine(std::move(settings)));
}

download::DownloadResult ManagerEngineControl::DownloadAssetsByID(const std::vector<std::string>& ids,
                                                           download::Settings settings) const {
  return download::AssetsByID(ids, WithEngine(std::move(settings)));
}

download::DownloadResult ManagerEngineControl::DownloadReviewLink(download::Settings settings) const {
  return download::ReviewLinkAll(WithEngine(std::move(settings)));
}

download::BegunJob ManagerEngineControl::BeginDownload(
    download::Settings settings,
    const std::function<Result<void>(logger::FileLogger& log)>& check) const {
  return download::BeginJob(WithEngine(std::move(settings)), check);
}

upload::PathsResult ManagerEngineControl::Upload(const std::vector<std::string>& paths,
                                          upload::Settings settings) const {
  settings.Client = parts_.client;
  settings.Manager = parts_.upload;
  // Unlike downloads, uploads always get the journal folder and carry the resume flag themselves.
  // Without resume they still keep journals, for a later run to clean up.
  settings.JournalFolder = parts_.journals;
  settings.Resume = parts_.resume;
  // A null timing leaves the upload settings' own value in place.
  if (parts_.transferTiming) settings.Timing = parts_.transferTiming;
  if (parts_.uploadTiming) settings.UploadWaits = parts_.uploadTiming;
  return upload::Paths(Context::Background(), paths, settings);
}

bool ManagerEngineControl::IsRunning(transfer::TransferType type, const std::string& id) const {
  const auto& m = manager(type);
  // False for an empty ID or an absent manager, so a payload without a jobId is never refused as
  // an upload job here.
  return !id.empty() && m && m->GetJobByID(id);
}

Result<void> ManagerEngineControl::CancelJob(transfer::TransferType type, const std::string& id) const {
  return manager(type)->CancelJob(id);
}

void ManagerEngineControl::MoveJobBefore(transfer::TransferType type, const std::string& id,
                                  const std::string& beforeID) const {
  manager(type)->MoveJobBefore(id, beforeID);
}

void ManagerEngineControl::MoveJobAfter(transfer::TransferType type, const std::string& id,
                                 const std::string& afterID) const {
  manager(type)->MoveJobAfter(id, afterID);
}

void ManagerEngineControl::SetBandwidth(transfer::TransferType type,
                                 std::optional<int64_t> bytesPerSecond) const {
  // nullopt lifts the limit instead of setting one.
  if (bytesPerSecond) {
    manager(type)->SetBandwidthThrottle(*bytesPerSecond);
  } else {
    manager(type)->ResetBandwidthThrottle();
  }
}

// Both managers share the engine's environment, whose proxy manager every connection asks.
void ManagerEngineControl::SetProxy(const proxy::ProxySettings& settings) const {
  // The first manager present is enough; returning right after it keeps the shared proxy manager
  // from being applied twice.
  for (const auto* m : {&parts_.download, &parts_.upload}) {
    if (*m) {
      proxy::Apply(*(*m)->Environment()->proxy, settings);
      return;
    }
  }
}

void ManagerEngineControl::SetConflictRule(const std::string& rule) const {
  // Without a conflict rule part, the call does nothing.
  if (parts_.conflict) parts_.conflict->Set(rule);
}

}  // namespace

// Returned as the interface; the parts are moved into the object and never change afterwards.
std::shared_ptr<EngineControl> NewEngineControl(EngineParts parts) {
  return std::make_shared<ManagerEngineControl>(std::move(parts));
}

}  // namespace tandrel::bridge
