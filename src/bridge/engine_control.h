// EngineControl: the engine as the host's command handlers reach it.
//
// Handlers start downloads and uploads, cancel and reorder jobs, and set the bandwidth, the proxy
// and the conflict rule through this one object, made at assembly; the managers, the API client,
// the conflict rule and the jobs' waits stay behind it. A handler fills in what the host asked
// for (job, names, paths, destination); the engine adds its own parts and runs the direction's
// planner.
//
// Any task may call any operation; the managers, the conflict rule and the proxy selection guard
// their own state. Starting a job blocks while it is planned, as the planners do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"
#include "engine/download/conflict.h"
#include "engine/download/entry.h"
#include "engine/download/settings.h"
#include "engine/proxy/proxy.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/state.h"
#include "engine/transfer/timing.h"
#include "engine/upload/entry.h"
#include "engine/upload/timing.h"

namespace tandrel::bridge {

class EngineControl {
 public:
  struct Parts {
    client::ClientPtr client{};
    std::shared_ptr<transfer::Manager> download{};
    std::shared_ptr<transfer::Manager> upload{};
    // The host's rule for existing local files; null: "keep-both".
    std::shared_ptr<download::ConflictRule> conflict{};
    // Downloads keep ASC MHL records; the notice tells the host when one cannot be written.
    bool mhl = false;
    std::function<void(const std::string& text)> mhlNotice{};
    // Where jobs keep the journals they resume from; empty: resuming is off.
    std::string journals{};
    // The jobs' waits (tests shorten them).
    transfer::TimingPtr downloadTiming = transfer::DefaultTiming();
    upload::UploadTimingPtr uploadTiming = upload::DefaultUploadTiming();
  };
  explicit EngineControl(Parts parts) : parts_(std::move(parts)) {}

  // ----- starting jobs: `settings` holds what the host asked for -----
  download::DownloadResult DownloadAssets(const std::vector<api::Asset>& assets,
                                          download::Settings settings) const;
  download::DownloadResult DownloadAssetsByID(const std::vector<std::string>& ids,
                                              download::Settings settings) const;
  download::DownloadResult DownloadReviewLink(download::Settings settings) const;
  // A download job begun before its files are known (download::BeginJob).
  download::BegunJob BeginDownload(
      download::Settings settings,
      const std::function<Result<void>(logger::FileLogger& log)>& check) const;
  upload::PathsResult Upload(const std::vector<std::string>& paths,
                             upload::Settings settings) const;
  // The service client, for the searches of conform downloads.
  const client::ClientPtr& Client() const { return parts_.client; }
  // True while a job of `type` runs under `id`.
  bool IsRunning(transfer::TransferType type, const std::string& id) const;

  // ----- queue control -----
  // "Job <ID> does not exist" for an ID without a running job.
  Result<void> CancelJob(transfer::TransferType type, const std::string& id) const;
  // Reorders the direction's jobs; unknown IDs change nothing.
  void MoveJobBefore(transfer::TransferType type, const std::string& id,
                     const std::string& beforeID) const;
  void MoveJobAfter(transfer::TransferType type, const std::string& id,
                    const std::string& afterID) const;
  // Bytes per second for the sum of the direction's transfers; nullopt: unlimited.
  void SetBandwidth(transfer::TransferType type, std::optional<int64_t> bytesPerSecond) const;
  void SetProxy(const proxy::ProxySettings& settings) const;
  void SetConflictRule(const std::string& rule) const;

 private:
  download::Settings WithEngine(download::Settings settings) const;
  const std::shared_ptr<transfer::Manager>& manager(transfer::TransferType type) const;

  const Parts parts_;
};

}  // namespace tandrel::bridge
