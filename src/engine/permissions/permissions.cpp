/*
 * Implements the download and upload permission checks and the process-wide support address.
 * CanDownload looks only at the asset's download URL choice. CanUpload fetches the project and
 * then the account, and runs the rules in a fixed order where the first refusal wins: archived
 * project, then unpaid or locked account, then the plan limits (skipped for enterprise plans). The
 * support address lives behind its own mutex, so it can be read and set from any task.
 */
#include "engine/permissions/permissions.h"

#include "common/format.h"
#include "common/mutex.h"
#include "engine/api/project.h"
#include "engine/transfer/errors.h"

namespace tandrel::permissions {

namespace {

Mutex supportMu;
std::string supportEmail GUARDED_BY(supportMu) = kDefaultSupportEmail;

// A default-constructed SystemTime means the date is not set.
bool IsSet(SystemTime t) { return t != SystemTime{}; }

}  // namespace

std::string SupportEmail() {
  MutexLock lock(supportMu);
  return supportEmail;
}

void SetSupportEmail(std::string address) {
  MutexLock lock(supportMu);
  supportEmail = std::move(address);
}

Result<void> CanDownload(const api::Asset& asset, const api::ProxyResolution& resolution) {
  auto choice = asset.DownloadURL(resolution);
  // A URL was found for the resolution, so the download is allowed.
  if (!choice.Err) return {};
  // The watermark refusal applies only to a video that is session-watermarked and asked for at
  // original resolution. Any other missing URL is a kDownloadURL failure carrying the URL lookup's
  // error.
  if (asset.IsVideo() && asset.IsSessionWatermarked && api::IsOriginal(resolution)) {
    return Fail(transfer::NewTransferFailure(
        transfer::TransferFailure::kAssetWatermarked,
        Error(Sprintf("The project is watermarked. Missing permissions to download '%s' (ID: %s)",
                      asset.Name.c_str(), asset.ID.c_str()))));
  }
  return Fail(transfer::NewTransferFailure(transfer::TransferFailure::kDownloadURL, choice.Err));
}

Result<void> CanUpload(const ContextPtr& ctx, const std::string& folderAssetID,
                               int64_t fileCount, int64_t byteCount, const client::ClientPtr& c) {
  auto project = api::GetProjectByAssetID(ctx, folderAssetID, c);
  if (!project) {
    return Fail(
        "Can not check upload permissions. Failed to fetch project data. Please try again.\n" +
        project.error().Message());
  }
  // An archived project is refused before the account is fetched.
  if (IsSet(project->ArchivedAt)) return Fail("Can not upload assets to an archived project");
  auto account = api::GetAccountByTeamID(ctx, project->TeamID, c);
  if (!account) {
    return Fail(
        "Can not check upload permissions. Failed to fetch account data. Please try again.\n" +
        account.error().Message());
  }
  // The unpaid and locked checks come first. The plan limits are looked at only for an account
  // that is in good standing.
  if (auto ok = HasUnpaidOrLockedAccount(*account); !ok) return ok;
  return HasBlockedUpload(*account, fileCount, byteCount);
}

Result<void> HasUnpaidOrLockedAccount(const api::Account& account) {
  std::string sentence =
      "Can not upload to a locked account. Please reach out to " + SupportEmail();
  // An account that is both unpaid and locked gets the unpaid text. Both texts end with the same
  // sentence and the current support address.
  if (IsSet(account.UnpaidAt)) {
    return Fail("Unpaid account '" + account.DisplayName + "'. " + sentence);
  }
  if (IsSet(account.LockedAt)) {
    return Fail("'" + account.DisplayName + "' account is locked. " + sentence);
  }
  return {};
}

Result<void> HasBlockedUpload(const api::Account& account, int64_t fileCount,
                                      int64_t byteCount) {
  // Enterprise plans skip both the file and storage limits.
  if (account.Plan.Enterprise) return {};
  if (auto ok = HasAvailableFileCountForUpload(account, fileCount); !ok) return ok;
  return HasAvailableByteCountForUpload(account, byteCount);
}

// A sum too large for 64 bits exceeds every limit (the service's counts are outside input).
Result<void> HasAvailableFileCountForUpload(const api::Account& account,
                                                    int64_t fileCount) {
  int64_t limit = account.Plan.LifetimeFileLimit;
  int64_t total = 0;
  bool overflow = __builtin_add_overflow(fileCount, account.LifetimeFileCount, &total);
  // A limit of 0 means no limit. Reaching the limit exactly is allowed: 90 counted plus 10 new
  // files equals a limit of 100 and passes, while 11 new files give 101 and fail. A sum that
  // overflows always fails.
  if (limit != 0 && (overflow || limit < total)) {
    return Fail("The file count exceeds the account's total file limit");
  }
  return {};
}

Result<void> HasAvailableByteCountForUpload(const api::Account& account,
                                                    int64_t byteCount) {
  int64_t limit = account.Subscription.TotalStorageLimit;
  int64_t total = 0;
  bool overflow = __builtin_add_overflow(byteCount, account.Storage, &total);
  // Unlike the file limit, reaching the storage limit exactly is refused: 900 used plus 100 new
  // bytes equals a limit of 1000 and fails, while 99 new bytes pass. A limit of 0 means no limit.
  if (limit != 0 && (overflow || total >= limit)) {
    return Fail("The total size of the upload exceeds the account's total storage limit");
  }
  return {};
}

}  // namespace tandrel::permissions
