#include "bridge/queue_handlers.h"

#include <vector>

#include "bridge/ipc.h"
#include "bridge/preference_ops.h"

namespace tandrel::bridge {

void OnCancelJobs(const EngineControl& engine, transfer::TransferType type,
                  const json::RawJson& data) {
  std::vector<std::string> ids;
  if (auto r = json::Decode(data.text, ids); !r) {
    WriteStdoutLine("OnCancelJobs " + r.error().Message());
    return;
  }
  // A job the manager does not hold is skipped.
  for (const auto& id : ids) (void)engine.CancelJob(type, id);
}

void OnThrottle(const EngineControl& engine, const json::RawJson& data) {
  protocol::Preferences prefs;
  if (!json::Decode(data.text, prefs)) return;
  SetBandwidth(engine, transfer::TransferType::Download, prefs);
  SetBandwidth(engine, transfer::TransferType::Upload, prefs);
}

void OnJobReorder(const EngineControl& engine, const json::RawJson& data) {
  protocol::JobReorder reorder;
  if (auto r = json::Decode(data.text, reorder); !r) {
    WriteStdoutLine("OnJobReorder " + r.error().Message());
    return;
  }
  if (reorder.JobID.empty()) {
    WriteStdoutLine("Missing jobID, can not reorder job priority");
    return;
  }
  const auto type = reorder.TransferType == "upload" ? transfer::TransferType::Upload
                                                     : transfer::TransferType::Download;
  if (!reorder.NextJobID.empty()) {
    engine.MoveJobBefore(type, reorder.JobID, reorder.NextJobID);
  } else if (!reorder.PrevJobID.empty()) {
    engine.MoveJobAfter(type, reorder.JobID, reorder.PrevJobID);
  }
}

void OnConflictSettingChange(const EngineControl& engine, const json::RawJson& data) {
  std::string setting;
  if (!json::Decode(data.text, setting)) return;
  engine.SetConflictRule(setting);
}

void OnProxyChange(const EngineControl& engine, const json::RawJson& data) {
  protocol::Preferences prefs;
  if (auto r = json::Decode(data.text, prefs); !r) {
    WriteStdoutLine("OnProxyChange " + r.error().Message());
    return;
  }
  engine.SetProxy(ProxySettingsFromPreferences(prefs));
}

}  // namespace tandrel::bridge
