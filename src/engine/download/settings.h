// Settings: what one download asks for (job, destination, resolution, exclusions, review-link
// access) and the context its job runs under.
//
// The download context carries the job ID under the job-log key, the review-link credentials
// (when the download comes from a review link) under client::kReviewLinkHeadersKey; every request
// of the job (listings, URL renewals, part downloads) derives from it. The review-link password is a secret: it lives only in the
// context and in the client's request headers, never in a log or an error text.
//
// Settings are plain values and the functions stateless; both may be used from any task. The
// conflict rule is the one value that the host may change while downloads are planned: a
// ConflictRule (conflict.h) shared with the host's preference commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/client/review_link_headers.h"
#include "engine/client/tandrel_client.h"
#include "engine/download/conflict.h"
#include "engine/transfer/manager.h"
#include "engine/transfer/timing.h"

namespace tandrel::transfer {
class Job;
}

namespace tandrel::download {

// Download jobs are the engine's jobs (job.h).
using Job = transfer::Job;

// The total and used bytes of the volume that holds a path.
struct DiskUsage {
  int64_t Total = 0;
  int64_t Used = 0;
};
using DiskUsageFunc = std::function<Result<DiskUsage>(const std::string& path)>;

struct Settings {
  std::string JobID;                            // required; also the key of the job log
  std::string JobName;                          // shown to the host and in the log
  std::string TargetFolderPath;                 // required: receives the download
  client::ClientPtr Client;                     // required
  std::shared_ptr<transfer::Manager> Manager;   // required, a download manager
  client::ReviewLinkHeaders ReviewLinkHeaders;  // empty unless the download is a review link's
  std::string LogFolderPath;                    // empty: TargetFolderPath
  std::string LogFileName;
  std::vector<std::string> ExcludeAssetIds;      // left out at any depth of the tree
  api::ProxyResolution Proxy;                    // "" or "original" for originals
  std::shared_ptr<const ConflictRule> Conflict;  // null: "keep-both"
  // The job to plan into instead of the manager's job of JobID: a conform download registers
  // its job before it searches (BeginJob), and a cancel meanwhile must not make a fresh job of
  // that ID. The job's own log is then the planning's log.
  std::shared_ptr<Job> ExistingJob;

  // Keep ASC MHL records of the download (mhl_recorder.h); MhlNotice tells the host when one
  // cannot be written (may be empty).
  bool Mhl = false;
  std::function<void(const std::string& text)> MhlNotice;

  // The folder of the journals that let an interrupted download go on where it stopped
  // (resume::JournalFolder); empty: the download keeps no journal and resumes nothing.
  std::string JournalFolder;

  // The job's waits (tests shorten them).
  transfer::TimingPtr Timing = transfer::DefaultTiming();
  // The free-space query; empty asks the file system.
  DiskUsageFunc Usage;

  // Fails with the first missing requirement, as the text the host sees.
  Result<void> validate() const;
  // LogFolderPath, or TargetFolderPath when that is empty.
  std::string EffectiveLogFolderPath() const;
  // The conflict rule now.
  ConflictResolutionType EffectiveConflictRule() const;
};

// `ctx` with the job ID and the review-link credentials (when there is a link ID).
ContextPtr CreateDownloadContext(const ContextPtr& ctx, const Settings& settings);

std::unordered_set<std::string> SliceToMap(const std::vector<std::string>& items);

}  // namespace tandrel::download
