// Handlers of the queue-control commands: cancel jobs, reorder a direction's queue, set bandwidth,
// the conflict rule and the proxy. They decode, choose the direction and hand on to the engine;
// none sends an event. Unreadable payloads of some commands write a diagnostic line to standard output.
#pragma once

#include <string>

#include "bridge/engine_control.h"
#include "common/json.h"
#include "engine/transfer/state.h"

namespace tandrel::bridge {

// Cancels the jobs of `type` whose IDs the payload lists.
void OnCancelJobs(const EngineControl& engine, transfer::TransferType type,
                  const json::RawJson& data);
void OnThrottle(const EngineControl& engine, const json::RawJson& data);
void OnJobReorder(const EngineControl& engine, const json::RawJson& data);
void OnConflictSettingChange(const EngineControl& engine, const json::RawJson& data);
void OnProxyChange(const EngineControl& engine, const json::RawJson& data);

}  // namespace tandrel::bridge
