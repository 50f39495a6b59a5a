/*
 * Checks a download's settings for the fields a job needs, and derives the values the job uses
 * while it runs: the log folder, the conflict rule in force, and the context its requests carry.
 * validate reports only the first missing requirement, in this order: job ID, target folder,
 * client, download manager.
 */
#include "engine/download/settings.h"

#include <map>

#include "engine/logger/log_manager.h"

namespace tandrel::download {

Result<void> Settings::validate() const {
  if (JobID.empty()) return Fail("`JobID` is missing");
  if (TargetFolderPath.empty()) return Fail("Please set a `TargetFolderPath`");
  if (!Client) return Fail("Please set a `Client`");
  // A manager configured for uploads fails the same way as no manager at all.
  if (!Manager || Manager->Type != transfer::TransferType::Download) {
    return Fail("A DownloadManager is required to be set and to be configured for downloads");
  }
  return {};
}

std::string Settings::EffectiveLogFolderPath() const {
  return LogFolderPath.empty() ? TargetFolderPath : LogFolderPath;
}

ConflictResolutionType Settings::EffectiveConflictRule() const {
  // Read on each call, so a rule the host changes through the shared ConflictRule applies to
  // assets planned afterwards.
  return Conflict ? Conflict->Get() : kConflictKeepBoth;
}

ContextPtr CreateDownloadContext(const ContextPtr& ctx, const Settings& settings) {
  auto out = Context::WithValue(ctx, logger::kContextIDKey, settings.JobID);
  // Credentials join the context only when there is a link ID.
  if (!settings.ReviewLinkHeaders.ID.empty()) {
    out = Context::WithValue(out, client::kReviewLinkHeadersKey, settings.ReviewLinkHeaders);
  }
  return out;
}

std::unordered_set<std::string> SliceToMap(const std::vector<std::string>& items) {
  // Duplicate IDs collapse into one entry.
  return {items.begin(), items.end()};
}

}  // namespace tandrel::download
