#include "bridge/assembly.h"

#include <cstdlib>
#include <thread>

#include "bridge/command_limiter.h"
#include "bridge/conform_handler.h"
#include "bridge/download_handler.h"
#include "bridge/protocol.h"
#include "bridge/upload_handler.h"
#include "bridge/parse/names.h"
#include "bridge/preference_ops.h"
#include "bridge/queue_handlers.h"
#include "bridge/startup.h"
#include "common/log.h"
#include "engine/client/api_client.h"

namespace tandrel::bridge {

EnvPtr CreateEnv(const std::string& host, const std::string& version,
                 const std::string& environment) {
  return NewEnv({.environment = environment, .clientID = host + "/" + version, .apiUrl = ""});
}

std::shared_ptr<client::TandrelClient> CreateClient(const EnvPtr& env) {
  return client::NewTandrelClient(env, {});
}

namespace {

std::shared_ptr<transfer::Manager> createManager(
    const EnvPtr& env, int64_t concurrency, transfer::TransferType type,
    std::shared_ptr<transfer::ProgressConsumer> consumer) {
  transfer::ManagerOptions options;
  options.env = env;
  auto m = transfer::NewManager(concurrency, type, std::move(options));
  m->SetProgressConsumer(std::move(consumer));
  return m;
}

}  // namespace

std::shared_ptr<transfer::Manager> CreateDownloadManager(
    const EnvPtr& env, std::shared_ptr<transfer::ProgressConsumer> consumer) {
  return createManager(env, kDownloadConcurrency, transfer::TransferType::Download,
                       std::move(consumer));
}

std::shared_ptr<transfer::Manager> CreateUploadManager(
    const EnvPtr& env, std::shared_ptr<transfer::ProgressConsumer> consumer) {
  return createManager(env, kUploadConcurrency, transfer::TransferType::Upload,
                       std::move(consumer));
}

upload::UploadTimingPtr UploadTimingFromEnvironment() {
  const char* scale = std::getenv(kTestTimeScaleVariable);
  if (!scale || !*scale) return upload::DefaultUploadTiming();
  char* end = nullptr;
  const double factor = std::strtod(scale, &end);
  if (end == scale || *end != '\0' || !(factor > 0) || factor > 1) {
    return upload::DefaultUploadTiming();
  }
  return std::make_shared<const upload::UploadTiming>(
      upload::DefaultUploadTiming()->Scaled(factor));
}

Engine Assemble(const std::shared_ptr<IPC>& ipc, const Preferences& prefs,
                const std::string& appVersion) {
  Engine e;
  e.env = CreateEnv("transfer", appVersion, kEnvFlag);
  SetProxyFromPreferences(*e.env->proxy, prefs);
  std::weak_ptr<IPC> weak = ipc;
  e.progress = std::make_shared<ProgressHandler>([weak](std::string type, json::Encodable data) {
    if (auto channel = weak.lock()) channel->Send(std::move(type), std::move(data));
  });
  e.download = CreateDownloadManager(e.env, e.progress);
  SetManagerPreferences(*e.download, prefs);
  e.conflict = std::make_shared<download::ConflictRule>();
  SetConflictRule(*e.conflict, prefs);
  e.upload = CreateUploadManager(e.env, e.progress);
  SetManagerPreferences(*e.upload, prefs);
  e.client = CreateClient(e.env);

  // The notice task: every notice a handler puts on the queue becomes a "message" event.
  e.notices = std::make_shared<NoticeQueue>();
  std::thread([notices = e.notices, weak] {
    while (auto msg = notices->Receive()) {
      if (auto channel = weak.lock()) channel->Send(protocol::kMessage, **msg);
    }
  }).detach();

  auto download = e.download;
  auto upload = e.upload;
  ipc->On(protocol::kCredentials, [credentials = e.env->credentials](const json::RawJson& d) {
    OnCredentials(*credentials, d);
  });
  DownloadDeps downloadDeps{[weak](std::string type, json::Encodable data) {
                              if (auto channel = weak.lock())
                                channel->Send(std::move(type), std::move(data));
                            },
                            e.client, download, upload, e.conflict};
  // Each download command asks the service while it plans; a host that sends hundreds at once
  // gets them planned a few at a time instead of a thread each.
  auto planning = std::make_shared<CommandLimiter>(kPlanningDownloads);
  ipc->On(protocol::kDownloadAssets, [downloadDeps, planning](const json::RawJson& d) {
    planning->Run([downloadDeps, d] { OnDownloadAssets(downloadDeps, d); });
  });
  UploadDeps uploadDeps{downloadDeps.send, e.client, upload, download, UploadTimingFromEnvironment()};
  ipc->On(protocol::kUploadPaths,
          [uploadDeps](const json::RawJson& d) { OnUploadPaths(uploadDeps, d); });
  // The edit-list readers' diagnostic lines go to standard output, which the host skips.
  parse::SetDiagnosticWriter(WriteStdoutLine);
  ConformDeps conformDeps{e.client, download, upload, e.notices, e.conflict};
  ipc->On(protocol::kConformDownload, [conformDeps, planning](const json::RawJson& d) {
    planning->Run([conformDeps, d] { OnConformDownload(conformDeps, d); });
  });
  ipc->On(protocol::kCancelDownloadJobs, [download](const json::RawJson& d) {
    OnCancelJobs([download](const std::string& id) { return download->CancelJob(id); }, d);
  });
  ipc->On(protocol::kCancelUploadJobs, [upload](const json::RawJson& d) {
    OnCancelJobs([upload](const std::string& id) { return upload->CancelJob(id); }, d);
  });
  ipc->On(protocol::kSetTransferBandwidth,
          [download, upload](const json::RawJson& d) { OnThrottle(download, upload, d); });
  ipc->On(protocol::kJobReorder,
          [download, upload](const json::RawJson& d) { OnJobReorder(download, upload, d); });
  ipc->On(protocol::kUpdateConflictSetting, [conflict = e.conflict](const json::RawJson& d) {
    OnConflictSettingChange(*conflict, d);
  });
  ipc->On(protocol::kUpdateProxySettings,
          [proxy = e.env->proxy](const json::RawJson& d) { OnProxyChange(*proxy, d); });
  return e;
}

}  // namespace tandrel::bridge
