#include "bridge/queue_handlers.h"

#include <vector>

#include "bridge/ipc.h"
#include "bridge/preference_ops.h"

namespace tandrel::bridge {

void OnCancelJobs(const CancelJobFunc& cancelJob, const json::RawJson& data) {
  std::vector<std::string> ids;
  if (auto err = json::Decode(data.text, ids)) {
    WriteStdoutLine("OnCancelJobs " + err->Message());
    return;
  }
  // A job the manager does not hold is skipped.
  for (const auto& id : ids) (void)cancelJob(id);
}

void OnThrottle(const ManagerPtr& download, const ManagerPtr& upload, const json::RawJson& data) {
  Preferences prefs;
  if (json::Decode(data.text, prefs)) return;
  SetBandwidth(*download, prefs);
  SetBandwidth(*upload, prefs);
}

void OnJobReorder(const ManagerPtr& download, const ManagerPtr& upload, const json::RawJson& data) {
  JobReorder reorder;
  if (auto err = json::Decode(data.text, reorder)) {
    WriteStdoutLine("OnJobReorder " + err->Message());
    return;
  }
  if (reorder.JobID.empty()) {
    WriteStdoutLine("Missing jobID, can not reorder job priority");
    return;
  }
  const ManagerPtr& manager = reorder.TransferType == "upload" ? upload : download;
  if (!reorder.NextJobID.empty()) {
    manager->MoveJobBefore(reorder.JobID, reorder.NextJobID);
  } else if (!reorder.PrevJobID.empty()) {
    manager->MoveJobAfter(reorder.JobID, reorder.PrevJobID);
  }
}

void OnConflictSettingChange(download::ConflictRule& conflict, const json::RawJson& data) {
  std::string setting;
  if (json::Decode(data.text, setting)) return;
  conflict.Set(setting);
}

void OnProxyChange(proxy::ProxyManager& proxy, const json::RawJson& data) {
  Preferences prefs;
  if (auto err = json::Decode(data.text, prefs)) {
    WriteStdoutLine("OnProxyChange " + err->Message());
    return;
  }
  SetProxyFromPreferences(proxy, prefs);
}

}  // namespace tandrel::bridge
