// The "conform-download" command: downloads the media that an edit list uses.
//
// The handler begins the download job through the download planner, which opens the job log
// (the handler never touches log files), reads the media names from the edit list with the log
// open and registers the job at once (so the host sees it); the handler then logs the names and
// starts the conform task, which searches the service folder's tree for the names, records every
// name not found as a failed item of the job ("Could not find the file on Tandrel", IDs "failed-0",
// "failed-1", ...), and plans the download of what it found into the same job. A list that names
// nothing, or a search that finds nothing, ends the job without downloads. There is no response
// event: problems reach the host as "Download failed" notices, sent directly on the channel as
// the download command sends its own, and as failed items.
//
// The service is asked once for each name the folder's tree does not hold, so a list is searched
// for its first `maxSearchNames` (10,000) names only; the others become failed items of the job
// ("Not searched: the edit list names more than 10000 files"), numbered on after the missing
// names, so that the host sees each of them.
//
// A cancel of the job while it searches ends the search requests in flight; the conform task then
// sees its job's context ended and plans nothing, and because it hands the registered job itself
// to the download planner, a cancel can never make the planner register a fresh job of that ID.
//
// Stateless; the handler runs on its command's task, each conform task on one of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/download_handler.h"
#include "bridge/engine_control.h"
#include "bridge/notice.h"
#include "protocol/commands.h"

namespace tandrel::bridge {

inline constexpr const char* kFileNotFoundOnTandrel = "Could not find the file on Tandrel";
inline constexpr size_t kMaxSearchNames = 10'000;

// What the handler needs: the host link and the engine (whose running upload jobs' IDs are
// refused).
struct ConformDeps {
  // Sends an event to the host (IPC::Send).
  SendFunc send;
  std::shared_ptr<const EngineControl> engine;
  // The most names of one list that are searched (tests lower it).
  size_t maxSearchNames = kMaxSearchNames;
};

void OnConformDownload(const ConformDeps& deps, const json::RawJson& data);

}  // namespace tandrel::bridge
