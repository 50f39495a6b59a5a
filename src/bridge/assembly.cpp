/*
 * Builds the engine and connects the channel's commands to it. CreateEnv and CreateClient make the
 * environment and the API client. Both managers come from one local CreateManager; only the upload
 * manager gets a socket realtime link. Two readers turn test environment variables into timing
 * objects and fall back to the defaults on any unusable value. Assemble builds these in order,
 * then the engine control, applies the preferences, and registers the end-of-input actions and one
 * handler per command; every send goes through a weak pointer to the channel.
 */
#include "bridge/assembly.h"

#include <cstdlib>

#include "bridge/command_limiter.h"
#include "bridge/conform_handler.h"
#include "bridge/download_handler.h"
#include "bridge/preference_ops.h"
#include "bridge/queue_handlers.h"
#include "bridge/startup.h"
#include "bridge/upload_handler.h"
#include "common/log.h"
#include "engine/client/api_client.h"
#include "engine/conform/names.h"
#include "engine/realtime/socket_link.h"
#include "engine/resume/journal.h"
#include "engine/transfer/manager.h"
#include "protocol/names.h"

namespace tandrel::bridge {

EnvPtr CreateEnv(const std::string& host, const std::string& version,
                 const std::string& environment) {
  // The client ID joins host and version with a slash: host "transfer" and version "1.0" give
  // "transfer/1.0".
  return NewEnv({.environment = environment, .clientID = host + "/" + version, .apiUrl = ""});
}

std::shared_ptr<client::TandrelClient> CreateClient(const EnvPtr& env) {
  return client::NewTandrelClient(env, {});
}

namespace {

std::shared_ptr<transfer::Manager> CreateManager(
    const EnvPtr& env, int64_t concurrency, transfer::TransferType type,
    std::shared_ptr<transfer::ProgressConsumer> consumer,
    std::shared_ptr<transfer::RealtimeLink> realtime = nullptr) {
  transfer::ManagerOptions options;
  options.env = env;
  options.realtime = std::move(realtime);
  auto m = transfer::NewManager(concurrency, type, std::move(options));
  // The consumer is attached after construction, so the manager is built without one.
  m->SetProgressConsumer(std::move(consumer));
  return m;
}

}  // namespace

std::shared_ptr<transfer::Manager> CreateDownloadManager(
    const EnvPtr& env, std::shared_ptr<transfer::ProgressConsumer> consumer) {
  return CreateManager(env, kDownloadConcurrency, transfer::TransferType::Download,
                       std::move(consumer));
}

std::shared_ptr<transfer::Manager> CreateUploadManager(
    const EnvPtr& env, std::shared_ptr<transfer::ProgressConsumer> consumer) {
  realtime::SocketLinkOptions link;
  link.env = env;
  return CreateManager(env, kUploadConcurrency, transfer::TransferType::Upload,
                       std::move(consumer), realtime::NewSocketLink(std::move(link)));
}

namespace {

// Uploads keep a journal also with resuming off: a later run deletes what a killed one left.
std::string JournalFolderFor(const protocol::Preferences& prefs) {
  auto folder = resume::JournalFolder();
  // When the folder cannot be found, the logged message depends on prefs.Resume, and the empty
  // result turns resuming off in Assemble and makes it cancel running jobs at end of input.
  if (!folder) {
    Log((prefs.Resume ? "Interrupted transfers will not resume: "
                      : "Interrupted uploads will not be cleaned up: ") +
        folder.error().Message());
    return "";
  }
  // Journals of requests nobody asked for again in a week go, with their partial downloads.
  resume::SweepJournals(*folder, std::chrono::system_clock::now());
  return *folder;
}

}  // namespace

upload::UploadTimingPtr UploadTimingFromEnvironment() {
  const char* scale = std::getenv(kTestTimeScaleVariable);
  if (!scale || !*scale) return upload::DefaultUploadTiming();
  char* end = nullptr;
  const double factor = std::strtod(scale, &end);
  // "0.5" scales every wait by half; "2" (above 1), "0", "nan" (fails factor > 0), "abc" (nothing
  // parsed) and "0.5x" (trailing text) all keep the defaults.
  if (end == scale || *end != '\0' || !(factor > 0) || factor > 1) {
    return upload::DefaultUploadTiming();
  }
  return std::make_shared<const upload::UploadTiming>(
      upload::DefaultUploadTiming()->Scaled(factor));
}

transfer::TimingPtr TransferTimingFromEnvironment() {
  const char* seconds = std::getenv(kTestStallVariable);
  if (!seconds || !*seconds) return transfer::DefaultTiming();
  char* end = nullptr;
  const long value = std::strtol(seconds, &end, 10);
  const auto stall = std::chrono::seconds(value);
  // "30" gives a 30 s stall timer. "0", "30s" (trailing text) and anything above the default
  // timeout are refused; an overflowing value parses as LONG_MAX and is refused by the upper
  // bound.
  if (*end != '\0' || value < 1 || stall > transfer::DefaultTiming()->partStallTimeout) {
    return transfer::DefaultTiming();
  }
  // This works on a copy of the defaults, so only partStallTimeout differs and the shared default
  // timing stays unchanged.
  auto timing = std::make_shared<transfer::Timing>(*transfer::DefaultTiming());
  timing->partStallTimeout = stall;
  return timing;
}

Engine Assemble(const std::shared_ptr<IPC>& ipc, const protocol::Preferences& prefs,
                const std::string& appVersion) {
  Engine e;
  e.env = CreateEnv("transfer", appVersion, kEnvFlag);
  SetProxyFromPreferences(*e.env->proxy, prefs);
  // The channel is held weakly, so a send after the channel is gone is dropped rather than keeping
  // the channel alive.
  std::weak_ptr<IPC> weak = ipc;
  e.progress = std::make_shared<ProgressHandler>([weak](std::string type, json::Encodable data) {
    if (auto channel = weak.lock()) channel->Send(std::move(type), std::move(data));
  });
  auto download = CreateDownloadManager(e.env, e.progress);
  auto conflict = std::make_shared<download::ConflictRule>();
  SetConflictRule(*conflict, prefs);
  auto upload = CreateUploadManager(e.env, e.progress);
  auto client = CreateClient(e.env);
  auto send = [weak](std::string type, json::Encodable data) {
    if (auto channel = weak.lock()) channel->Send(std::move(type), std::move(data));
  };
  auto mhlNotice = [send](const std::string& text) {
    SendErrorNotice(send, "Download record not written", text);
  };
  // This must run before the control is built: an empty folder here disables resuming and decides
  // which end-of-input actions are registered.
  const std::string journals = JournalFolderFor(prefs);
  e.control = NewEngineControl(EngineParts{
      .client = client,
      .download = download,
      .upload = upload,
      .conflict = conflict,
      .mhl = prefs.Mhl,
      .mhlNotice = mhlNotice,
      .journals = journals,
      .resume = prefs.Resume && !journals.empty(),
      .transferTiming = TransferTimingFromEnvironment(),
      .uploadTiming = UploadTimingFromEnvironment()});
  // The handlers below share this const view of the control rather than the mutable pointer kept
  // in Engine.
  const std::shared_ptr<const EngineControl> engine = e.control;
  SetManagerPreferences(*engine, transfer::TransferType::Download, prefs);
  SetManagerPreferences(*engine, transfer::TransferType::Upload, prefs);

  // Without resuming no later run goes on from what running jobs leave (partial downloads, assets
  // of unfinished uploads): a helper whose input ends cancels them first, with their clean-ups.
  if (!prefs.Resume || journals.empty()) {
    // This action is registered before the clean-up wait, and the time point is ignored.
    ipc->AtEndOfInput([download, upload](std::chrono::steady_clock::time_point) {
      download->CancelAllJobs();
      upload->CancelAllJobs();
    });
  }
  // A helper whose input ends finishes deleting what canceled and failed uploads left behind.
  ipc->AtEndOfInput([cleanups = e.env->cleanups](std::chrono::steady_clock::time_point deadline) {
    // Waits for the environment's pending clean-ups, at most until the deadline the channel
    // passes.
    cleanups->WaitUntil(deadline);
  });
  ipc->On(protocol::kCredentials, [credentials = e.env->credentials](const json::RawJson& d) {
    OnCredentials(*credentials, d);
  });
  // Each download command asks the service while it plans; a host that sends hundreds at once
  // gets them planned a few at a time instead of a thread each.
  auto planning = std::make_shared<CommandLimiter>(kPlanningDownloads);
  DownloadDeps downloadDeps{send, engine};
  ipc->On(protocol::kDownloadAssets, [downloadDeps, planning](const json::RawJson& d) {
    planning->Run([downloadDeps, d] { OnDownloadAssets(downloadDeps, d); });
  });
  UploadDeps uploadDeps{send, engine};
  ipc->On(protocol::kUploadPaths,
          [uploadDeps](const json::RawJson& d) { OnUploadPaths(uploadDeps, d); });
  // The edit-list readers' diagnostic lines go to standard output, which the host skips.
  conform::SetDiagnosticWriter(WriteStdoutLine);
  ConformDeps conformDeps{send, engine};
  ipc->On(protocol::kConformDownload, [conformDeps, planning](const json::RawJson& d) {
    planning->Run([conformDeps, d] { OnConformDownload(conformDeps, d); });
  });
  ipc->On(protocol::kCancelDownloadJobs, [engine](const json::RawJson& d) {
    OnCancelJobs(*engine, transfer::TransferType::Download, d);
  });
  ipc->On(protocol::kCancelUploadJobs, [engine](const json::RawJson& d) {
    OnCancelJobs(*engine, transfer::TransferType::Upload, d);
  });
  ipc->On(protocol::kSetTransferBandwidth,
          [engine](const json::RawJson& d) { OnThrottle(*engine, d); });
  ipc->On(protocol::kJobReorder, [engine](const json::RawJson& d) { OnJobReorder(*engine, d); });
  ipc->On(protocol::kUpdateConflictSetting,
          [engine](const json::RawJson& d) { OnConflictSettingChange(*engine, d); });
  ipc->On(protocol::kUpdateProxySettings,
          [engine](const json::RawJson& d) { OnProxyChange(*engine, d); });
  // Engine is returned by value; its shared pointers keep the environment, progress handler and
  // control alive.
  return e;
}

}  // namespace tandrel::bridge
