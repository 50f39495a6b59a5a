// Transfer permissions: whether the service will let bytes move, asked before a transfer starts.
//
// Downloads are judged from the asset record alone: a missing URL for the wanted resolution is a
// TransferFailure::kDownloadURL (code 500), and a watermarked video whose original is withheld a
// TransferFailure::kAssetWatermarked (code 400); both carry the reason as their cause.
// Uploads fetch the target folder's project and the owning account and apply the account rules
// (archived project, unpaid or locked account, plan file limit, storage limit); refusals are plain
// texts. The support address that ends the locked and unpaid texts is a process-wide setting.
// Every function may be called from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/account.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::permissions {

inline constexpr const char* kDefaultSupportEmail = "support@tandrel.com";

// The address the locked and unpaid texts point the user to; kDefaultSupportEmail until set.
std::string SupportEmail();
void SetSupportEmail(std::string address);

// Success when `asset` has a URL for `resolution`; else the coded refusal.
Result<void> CanDownload(const api::Asset& asset, const api::ProxyResolution& resolution);

// Success when `fileCount` files of `byteCount` bytes in all may be uploaded into the folder
// `folderAssetID`; else the refusal, or the failure to fetch the project or the account.
Result<void> CanUpload(const ContextPtr& ctx, const std::string& folderAssetID,
                               int64_t fileCount, int64_t byteCount, const client::ClientPtr& c);

Result<void> HasUnpaidOrLockedAccount(const api::Account& account);
Result<void> HasBlockedUpload(const api::Account& account, int64_t fileCount,
                                      int64_t byteCount);
Result<void> HasAvailableFileCountForUpload(const api::Account& account, int64_t fileCount);
Result<void> HasAvailableByteCountForUpload(const api::Account& account, int64_t byteCount);

}  // namespace tandrel::permissions
