// EngineControl: the engine as the host's command handlers reach it.
//
// Handlers start downloads and uploads, cancel and reorder jobs, and set the bandwidth, the proxy
// and the conflict rule through this one interface; the managers, the API client, the conflict
// rule and the jobs' waits stay behind it. A handler fills in what the host asked for (job,
// names, paths, destination); the engine adds its own parts and runs the direction's planner.
// The product's control, over the two transfer managers, is made at assembly by
// NewEngineControl (engine_control.cpp).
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
#include "engine/transfer/state.h"
#include "engine/transfer/timing.h"
#include "engine/upload/entry.h"
#include "engine/upload/timing.h"

namespace tandrel::transfer {
class Manager;
}  // namespace tandrel::transfer

namespace tandrel::bridge {

class EngineControl {
 public:
  virtual ~EngineControl() = default;

  // ----- starting jobs: `settings` holds what the host asked for -----
  virtual download::DownloadResult DownloadAssets(const std::vector<api::Asset>& assets,
                                                  download::Settings settings) const = 0;
  virtual download::DownloadResult DownloadAssetsByID(const std::vector<std::string>& ids,
                                                      download::Settings settings) const = 0;
  virtual download::DownloadResult DownloadReviewLink(download::Settings settings) const = 0;
  // A download job begun before its files are known (download::BeginJob).
  virtual download::BegunJob BeginDownload(
      download::Settings settings,
      const std::function<Result<void>(logger::FileLogger& log)>& check) const = 0;
  virtual upload::PathsResult Upload(const std::vector<std::string>& paths,
                                     upload::Settings settings) const = 0;
  // The service client, for the searches of conform downloads.
  virtual const client::ClientPtr& Client() const = 0;
  // True while a job of `type` runs under `id`.
  virtual bool IsRunning(transfer::TransferType type, const std::string& id) const = 0;

  // ----- queue control -----
  // "Job <ID> does not exist" for an ID without a running job.
  virtual Result<void> CancelJob(transfer::TransferType type, const std::string& id) const = 0;
  // Reorders the direction's jobs; unknown IDs change nothing.
  virtual void MoveJobBefore(transfer::TransferType type, const std::string& id,
                             const std::string& beforeID) const = 0;
  virtual void MoveJobAfter(transfer::TransferType type, const std::string& id,
                            const std::string& afterID) const = 0;
  // Bytes per second for the sum of the direction's transfers; nullopt: unlimited.
  virtual void SetBandwidth(transfer::TransferType type,
                            std::optional<int64_t> bytesPerSecond) const = 0;
  virtual void SetProxy(const proxy::ProxySettings& settings) const = 0;
  virtual void SetConflictRule(const std::string& rule) const = 0;
};

// What the product's engine control works with.
struct EngineParts {
  client::ClientPtr client{};
  std::shared_ptr<transfer::Manager> download{};
  std::shared_ptr<transfer::Manager> upload{};
  // The host's rule for existing local files; null: "keep-both".
  std::shared_ptr<download::ConflictRule> conflict{};
  // Downloads keep ASC MHL records; the notice tells the host when one cannot be written.
  bool mhl = false;
  std::function<void(const std::string& text)> mhlNotice{};
  // Where jobs keep their journals; empty: none is kept.
  std::string journals{};
  // Jobs resume from their journals. Off, downloads keep none and uploads keep theirs only for a
  // later run to delete what they leave unfinished at the service.
  bool resume = true;
  // The jobs' waits (tests shorten them): the part transfers' of both directions, and the
  // upload jobs' own.
  transfer::TimingPtr transferTiming = transfer::DefaultTiming();
  upload::UploadTimingPtr uploadTiming = upload::DefaultUploadTiming();
};

// The engine control over the download and upload managers of `parts`.
std::shared_ptr<EngineControl> NewEngineControl(EngineParts parts);

}  // namespace tandrel::bridge
