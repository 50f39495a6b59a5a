// The REST forms of the asset operations: the children listing, lookup, creation, batch delete
// and batch upload status. Stateless: every call takes its context and the API client. Listings
// return an unbuffered asset queue fed by a converter task; the consumer reads it until it is
// closed, or stops early by cancelling the context or closing the queue (both end the tasks).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/context.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::api {

using client::ClientPtr;

// Unbuffered queue of decoded pages, closed after the last one.
using AssetQueue = std::shared_ptr<Chan<AssetsPage>>;

// IDs per DELETE of the batch delete.
inline constexpr size_t kDeleteBatchSize = 49;

// One delete request that failed: the assets it named and why.
struct DeleteFailure {
  std::vector<std::string> AssetIDs;
  Error Err;
};

namespace v2 {

// The children of a folder, 500 per page, sorted by name and ID; assets cleaned.
AssetQueue GetAssets(const ContextPtr& ctx, const std::string& folderAssetID, const ClientPtr& c);
// One asset with its cover asset (version stacks), cleaned.
Result<Asset> GetAsset(const ContextPtr& ctx, const std::string& assetID, const ClientPtr& c);
// Creates `asset` in the folder `parentAssetID`; the created record as the service sent it.
Result<Asset> CreateAsset(const ContextPtr& ctx, const Asset& asset,
                          const std::string& parentAssetID, const ClientPtr& c);
// Deletes in batches of kDeleteBatchSize, each sent whatever became of the others; the batches
// that failed, in order.
std::vector<DeleteFailure> DeleteAssetBatches(const ContextPtr& ctx,
                                              const std::vector<std::string>& assetIDs,
                                              const ClientPtr& c);
// DeleteAssetBatches; fails with the error of the last batch that failed, if any.
Result<void> DeleteAssets(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                          const ClientPtr& c);
// The upload state of the assets, 500 per page, cleaned.
AssetQueue GetUploadStatus(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                           const ClientPtr& c);

// A page of the REST listings: its error, or its body decoded as a list of assets, cleaned.
AssetsPage NewAssetsPage(const client::Page& page);

}  // namespace v2

// Hands every page of `pages`, converted by `convert`, to `out` on a task of its own and closes
// `out` after the last; when the context ends or the consumer closes `out`, it closes `pages` too.
void ProcessPages(const ContextPtr& ctx, client::PageQueue pages, AssetQueue out,
                  std::function<AssetsPage(const client::Page&)> convert);

// A queue that is closed already (a listing that has nothing to deliver).
AssetQueue ClosedAssetQueue();

}  // namespace tandrel::api
