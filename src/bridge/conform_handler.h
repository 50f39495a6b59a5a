// The "conform-download" command: downloads the media that an edit list uses.
//
// The handler opens the job log, reads the media names from the edit list, registers the
// download job at once (so the host sees it), logs the names and starts the conform task, which
// searches the service folder's tree for the names, records every name not found as a failed
// item of the job ("Could not find the file on Tandrel", IDs "failed-0", "failed-1", ...), and
// plans the download of what it found into the same job. A list that names nothing, or a search
// that finds nothing, ends the job without downloads. There is no response event: problems reach
// the host as "Download failed" notices on the notice queue and as failed items.
//
// A cancel of the job while it searches ends the search requests in flight; the conform task then
// sees its job's context ended and plans nothing, and because it hands the registered job itself
// to the download planner, a cancel can never make the planner register a fresh job of that ID.
//
// Stateless; the handler runs on its command's task, each conform task on one of its own.
#pragma once

#include <memory>
#include <string>

#include "bridge/download_handler.h"
#include "bridge/message.h"
#include "engine/client/tandrel_client.h"
#include "engine/download/conflict.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/timing.h"

namespace tandrel::bridge {

inline constexpr const char* kFileNotFoundOnTandrel = "Could not find the file on Tandrel";

// Data of "conform-download" (not wrapped in a response envelope). Of the download members only
// "jobId", "jobName", "destination", "logFileName", "logFolderPath" and "proxy" are used.
struct ConformDownloadSettings : DownloadAssets {
  std::string ListPath;
  std::string FolderID;
  std::string AccountID;

  template <class V>
  void JsonFields(V& v) {
    DownloadAssets::JsonFields(v);
    v("listPath", ListPath);
    v("folderAssetId", FolderID);
    v("accountId", AccountID);
  }
};

struct ConformDeps {
  client::ClientPtr client;
  std::shared_ptr<transfer::Manager> download;
  // Job IDs of this manager's running jobs are refused (the upload manager).
  std::shared_ptr<transfer::Manager> upload;
  std::shared_ptr<NoticeQueue> notices;
  // The download jobs' waits (tests shorten them).
  transfer::TimingPtr timing = transfer::DefaultTiming();
  // The host's conflict rule (null: "keep-both").
  std::shared_ptr<const download::ConflictRule> conflict;
};

void OnConformDownload(const ConformDeps& deps, const json::RawJson& data);

}  // namespace tandrel::bridge
