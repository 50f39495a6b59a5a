#include "engine/permissions/permissions.h"

#include <mutex>

#include "common/format.h"
#include "engine/api/project.h"
#include "engine/transfer/errors.h"

namespace tandrel::permissions {

namespace {

std::mutex supportMu;
std::string supportEmail = kDefaultSupportEmail;  // guarded by supportMu

bool isSet(SystemTime t) { return t != SystemTime{}; }

}  // namespace

std::string SupportEmail() {
  std::lock_guard lock(supportMu);
  return supportEmail;
}

void SetSupportEmail(std::string address) {
  std::lock_guard lock(supportMu);
  supportEmail = std::move(address);
}

std::optional<Error> CanDownload(const api::Asset& asset, const api::ProxyResolution& resolution) {
  auto choice = asset.DownloadURL(resolution);
  if (!choice.Err) return std::nullopt;
  if (asset.IsVideo() && asset.IsSessionWatermarked && api::IsOriginal(resolution)) {
    return transfer::NewEnumeratedError(
        transfer::AssetWatermarked(),
        Error(Sprintf("The project is watermarked. Missing permissions to download '%s' (ID: %s)",
                      asset.Name.c_str(), asset.ID.c_str())));
  }
  return transfer::NewEnumeratedError(transfer::DownloadURLError(), choice.Err);
}

std::optional<Error> CanUpload(const ContextPtr& ctx, const std::string& folderAssetID,
                               int64_t fileCount, int64_t byteCount, const client::ClientPtr& c) {
  auto project = api::GetProjectByAssetID(ctx, folderAssetID, c);
  if (!project) {
    return Error(
        "Can not check upload permissions. Failed to fetch project data. Please try again.\n" +
        project.error().Message());
  }
  if (isSet(project->ArchivedAt)) return Error("Can not upload assets to an archived project");
  auto account = api::GetAccountByTeamID(ctx, project->TeamID, c);
  if (!account) {
    return Error(
        "Can not check upload permissions. Failed to fetch account data. Please try again.\n" +
        account.error().Message());
  }
  if (auto err = hasUnpaidOrLockedAccount(*account)) return err;
  return hasBlockedUpload(*account, fileCount, byteCount);
}

std::optional<Error> hasUnpaidOrLockedAccount(const api::Account& account) {
  std::string sentence =
      "Can not upload to a locked account. Please reach out to " + SupportEmail();
  if (isSet(account.UnpaidAt)) {
    return Error("Unpaid account '" + account.DisplayName + "'. " + sentence);
  }
  if (isSet(account.LockedAt)) {
    return Error("'" + account.DisplayName + "' account is locked. " + sentence);
  }
  return std::nullopt;
}

std::optional<Error> hasBlockedUpload(const api::Account& account, int64_t fileCount,
                                      int64_t byteCount) {
  if (account.Plan.Enterprise) return std::nullopt;
  if (auto err = hasAvailableFileCountForUpload(account, fileCount)) return err;
  return hasAvailableByteCountForUpload(account, byteCount);
}

// A sum too large for 64 bits exceeds every limit (the service's counts are outside input).
std::optional<Error> hasAvailableFileCountForUpload(const api::Account& account,
                                                    int64_t fileCount) {
  int64_t limit = account.Plan.LifetimeFileLimit;
  int64_t total = 0;
  bool overflow = __builtin_add_overflow(fileCount, account.LifetimeFileCount, &total);
  if (limit != 0 && (overflow || limit < total)) {
    return Error("The file count exceeds the account's total file limit");
  }
  return std::nullopt;
}

std::optional<Error> hasAvailableByteCountForUpload(const api::Account& account,
                                                    int64_t byteCount) {
  int64_t limit = account.Subscription.TotalStorageLimit;
  int64_t total = 0;
  bool overflow = __builtin_add_overflow(byteCount, account.Storage, &total);
  if (limit != 0 && (overflow || total >= limit)) {
    return Error("The total size of the upload exceeds the account's total storage limit");
  }
  return std::nullopt;
}

}  // namespace tandrel::permissions
