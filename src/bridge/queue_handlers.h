// Handlers of the queue-control commands: cancel jobs, reorder a manager's queue, set bandwidth,
// the conflict rule and the proxy. They decode, choose the manager and hand on; none sends an
// event. Unreadable payloads of some commands write a diagnostic line to standard output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "engine/download/settings.h"
#include "engine/proxy/proxy_manager.h"
#include "engine/transfer/manager.h"

namespace tandrel::bridge {

// Data of "job-reorder".
struct JobReorder {
  std::string JobID;
  std::string NextJobID;
  std::string PrevJobID;
  std::string TransferType;  // "upload", or anything else for downloads
  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("nextJobId", NextJobID);
    v("prevJobId", PrevJobID);
    v("transferType", TransferType);
  }
};

using CancelJobFunc = std::function<std::optional<Error>(const std::string&)>;
using ManagerPtr = std::shared_ptr<transfer::Manager>;

void OnCancelJobs(const CancelJobFunc& cancelJob, const json::RawJson& data);
void OnThrottle(const ManagerPtr& download, const ManagerPtr& upload, const json::RawJson& data);
void OnJobReorder(const ManagerPtr& download, const ManagerPtr& upload, const json::RawJson& data);
void OnConflictSettingChange(download::ConflictRule& conflict, const json::RawJson& data);
void OnProxyChange(proxy::ProxyManager& proxy, const json::RawJson& data);

}  // namespace tandrel::bridge
