#include "bridge/engine_control.h"

namespace tandrel::bridge {

download::Settings EngineControl::WithEngine(download::Settings settings) const {
  settings.Client = parts_.client;
  settings.Manager = parts_.download;
  settings.Conflict = parts_.conflict;
  settings.Timing = parts_.downloadTiming;
  settings.Mhl = parts_.mhl;
  settings.MhlNotice = parts_.mhlNotice;
  settings.JournalFolder = parts_.journals;
  return settings;
}

const std::shared_ptr<transfer::Manager>& EngineControl::manager(
    transfer::TransferType type) const {
  return type == transfer::TransferType::Upload ? parts_.upload : parts_.download;
}

download::DownloadResult EngineControl::DownloadAssets(const std::vector<api::Asset>& assets,
                                                       download::Settings settings) const {
  return download::Assets(Context::Background(), assets, WithEngine(std::move(settings)));
}

download::DownloadResult EngineControl::DownloadAssetsByID(const std::vector<std::string>& ids,
                                                           download::Settings settings) const {
  return download::AssetsByID(ids, WithEngine(std::move(settings)));
}

download::DownloadResult EngineControl::DownloadReviewLink(download::Settings settings) const {
  return download::ReviewLinkAll(WithEngine(std::move(settings)));
}

download::BegunJob EngineControl::BeginDownload(
    download::Settings settings,
    const std::function<Result<void>(logger::FileLogger& log)>& check) const {
  return download::BeginJob(WithEngine(std::move(settings)), check);
}

upload::PathsResult EngineControl::Upload(const std::vector<std::string>& paths,
                                          upload::Settings settings) const {
  settings.Client = parts_.client;
  settings.Manager = parts_.upload;
  settings.JournalFolder = parts_.journals;
  if (parts_.uploadTiming) settings.UploadWaits = parts_.uploadTiming;
  return upload::Paths(Context::Background(), paths, settings);
}

bool EngineControl::IsRunning(transfer::TransferType type, const std::string& id) const {
  const auto& m = manager(type);
  return !id.empty() && m && m->GetJobByID(id);
}

Result<void> EngineControl::CancelJob(transfer::TransferType type, const std::string& id) const {
  return manager(type)->CancelJob(id);
}

void EngineControl::MoveJobBefore(transfer::TransferType type, const std::string& id,
                                  const std::string& beforeID) const {
  manager(type)->MoveJobBefore(id, beforeID);
}

void EngineControl::MoveJobAfter(transfer::TransferType type, const std::string& id,
                                 const std::string& afterID) const {
  manager(type)->MoveJobAfter(id, afterID);
}

void EngineControl::SetBandwidth(transfer::TransferType type,
                                 std::optional<int64_t> bytesPerSecond) const {
  if (bytesPerSecond) {
    manager(type)->SetBandwidthThrottle(*bytesPerSecond);
  } else {
    manager(type)->ResetBandwidthThrottle();
  }
}

// Both managers share the engine's environment, whose proxy manager every connection asks.
void EngineControl::SetProxy(const proxy::ProxySettings& settings) const {
  for (const auto* m : {&parts_.download, &parts_.upload}) {
    if (*m) {
      proxy::Apply(*(*m)->Environment()->proxy, settings);
      return;
    }
  }
}

void EngineControl::SetConflictRule(const std::string& rule) const {
  if (parts_.conflict) parts_.conflict->Set(rule);
}

}  // namespace tandrel::bridge
