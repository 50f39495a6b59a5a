// The engine assembly run by the first "wakeup": builds, in order, the environment (service URLs,
// client ID, credentials, proxy, clock, HTTP clients), the progress handler, the
// download manager (16 transfers at once), the conflict rule, the upload manager (8) with its
// realtime link, the API client and the engine control over them, applies the preferences, and
// registers the handlers of every other command on the channel, each given the engine control.
// What it builds lives as long as the process.
#pragma once

#include <memory>
#include <string>

#include "bridge/engine_control.h"
#include "bridge/ipc.h"
#include "bridge/progress_handler.h"
#include "engine/client/tandrel_client.h"
#include "engine/download/settings.h"
#include "engine/env/env.h"
#include "engine/transfer/timing.h"
#include "engine/upload/timing.h"
#include "protocol/commands.h"

namespace tandrel::bridge {

inline constexpr int64_t kDownloadConcurrency = 16;
inline constexpr int64_t kUploadConcurrency = 8;
// Download commands planned at once; more wait their turn without a thread.
inline constexpr size_t kPlanningDownloads = 16;

// What the assembly built, kept for the process's life.
struct Engine {
  EnvPtr env;
  std::shared_ptr<ProgressHandler> progress;
  // The managers, the API client and the conflict rule, as the handlers reach them.
  std::shared_ptr<EngineControl> control;
};

// The engine's environment for the service environment `environment`, identifying the client as
// "<host>/<version>".
EnvPtr CreateEnv(const std::string& host, const std::string& version,
                 const std::string& environment);
// The API client in `env`.
std::shared_ptr<client::TandrelClient> CreateClient(const EnvPtr& env);

std::shared_ptr<transfer::Manager> CreateDownloadManager(
    const EnvPtr& env, std::shared_ptr<transfer::ProgressConsumer> consumer);
// The upload manager, with the realtime link of its jobs.
std::shared_ptr<transfer::Manager> CreateUploadManager(
    const EnvPtr& env, std::shared_ptr<transfer::ProgressConsumer> consumer);

// Test seam: a factor in (0, 1] in this variable shortens every wait of upload jobs (status
// check, time-outs, create retries), so end-to-end tests need not wait for them. Unset, or any
// other value, keeps the product's waits.
inline constexpr const char* kTestTimeScaleVariable = "TANDREL_TEST_UPLOAD_TIME_SCALE";
upload::UploadTimingPtr UploadTimingFromEnvironment();

// Test seam: a whole number of seconds from 1 to 120 in this variable replaces the part stall
// timer (a part that moves no byte for that long fails) of both directions, so that a test of
// stalled bodies need not wait two minutes per stall. Unset, or any other value, keeps 120 s.
inline constexpr const char* kTestStallVariable = "TANDREL_TEST_STALL_SECONDS";
transfer::TimingPtr TransferTimingFromEnvironment();

Engine Assemble(const std::shared_ptr<IPC>& ipc, const protocol::Preferences& prefs,
                const std::string& appVersion);

}  // namespace tandrel::bridge
