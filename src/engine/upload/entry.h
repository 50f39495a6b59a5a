// Paths: the one way an upload starts. It checks the settings, opens the job log, makes the
// upload job in the upload manager, turns every path into upload items (walking folders), asks
// the service whether the upload is allowed and hands the items to the job. It returns once the
// items are in the job; the bytes move on in the manager.
//
// An upload under the ID of a running job is refused ("Job <ID> is already running") before any
// log is chosen or opened: the running job's log stays untouched.
//
// Paths that cannot be uploaded (missing, unreadable, not valid UTF-8, neither file nor folder)
// become failed items of the job and do not stop the others. A failure after the job was made
// ends the job (the error is written to its log first), so it never sits in the manager without
// an end.
//
// With a journal folder (Settings::JournalFolder), the same upload asked for again after the
// helper stopped goes on from what the earlier run left (resume_plan.h), before the items are
// handed to the job; the job then keeps its own journal until it ends. With Settings::Resume
// false the journal serves the clean-up only: a later run of the same upload deletes what this
// one left unfinished at the service and reuses nothing.
//
// Settings: the job, its destination folder at the service, the API client, the upload manager
// and the log; Timing and UploadWaits shorten the job's waits in tests. Every function may be
// called from any task; several uploads may start at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/client/tandrel_client.h"
#include "engine/transfer/job_item.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/timing.h"
#include "engine/upload/timing.h"

namespace tandrel::upload {

struct Settings {
  std::string JobID;          // required; also the key of the job log
  std::string JobName;        // shown to the host and in the log
  std::string FolderAssetID;  // required: the service folder that receives the upload
  client::ClientPtr Client;   // required
  std::shared_ptr<transfer::Manager> Manager;  // required, an upload manager
  // Empty: the folder that holds the first path when the helper may write there, else the
  // helper's own log folder (logger::StateLogFolder).
  std::string LogFolderPath;
  std::string LogFileName;    // empty: the log chooses
  bool IncludeHiddenFiles = false;
  // The folder of the journals that let an interrupted upload go on where it stopped
  // (resume::JournalFolder); empty: the upload keeps no journal and resumes nothing.
  std::string JournalFolder;
  // False: the journal only lets a later run delete the assets this one leaves unfinished.
  bool Resume = true;

  transfer::TimingPtr Timing = transfer::DefaultTiming();
  UploadTimingPtr UploadWaits = DefaultUploadTiming();

  // Fails with the first missing requirement, as the text the host sees.
  Result<void> validate() const;
};

// What starting an upload came to.
struct PathsResult {
  std::optional<Error> Err;  // the upload did not start (or ended at once): why
  // The path of the job log this upload opened, as opened, also when it failed after that (the
  // log holds the failure); empty when it opened none.
  std::string LogPath{};
};

// Starts the upload.
PathsResult Paths(const ContextPtr& ctx, const std::vector<std::string>& paths,
                  const Settings& settings);

// The number of upload Files among `items` and the sum of their sizes (folders do not count).
std::pair<int64_t, int64_t> GetFileCountAndTotalBytes(
    const std::vector<std::shared_ptr<transfer::JobItem>>& items);

}  // namespace tandrel::upload
