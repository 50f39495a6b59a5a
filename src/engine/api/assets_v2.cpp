/*
 * Implements the REST asset operations on top of the API client. The two listings get a page queue
 * from the client and pass it to ProcessPages, whose task converts each raw page with
 * NewAssetsPage and forwards it to the returned queue. Lookup and creation are single requests
 * decoded straight into an Asset. Deletion splits the IDs into requests of kDeleteBatchSize and
 * collects the ones that failed; DeleteAssets reduces that list to one result.
 */
#include "engine/api/assets_v2.h"

#include "common/task.h"

namespace tandrel::api {

void ProcessPages(const ContextPtr& ctx, client::PageQueue pages, AssetQueue out,
                  std::function<AssetsPage(const client::Page&)> convert) {
  // The task owns shared pointers to both queues, so they stay alive after the caller returns.
  Go([ctx, pages = std::move(pages), out = std::move(out), convert = std::move(convert)] {
    while (auto page = pages->Receive(*ctx)) {
      // A false Send means the consumer closed out or the context ended; the loop then stops
      // reading input.
      if (!out->Send(*ctx, convert(*page))) break;
    }
    // Closing the input lets its producer stop when this loop quits early.
    pages->Close();
    out->Close();
  });
}

AssetQueue ClosedAssetQueue() {
  auto q = std::make_shared<Chan<AssetsPage>>();
  q->Close();
  return q;
}

namespace v2 {

AssetsPage NewAssetsPage(const client::Page& page) {
  // An error page passes through unchanged and carries no assets.
  if (page.Err) return {page.Err, {}};
  std::vector<Asset> assets;
  // A body that is not a list, for example a single object, turns the whole page into an error.
  if (auto r = json::Decode(page.Body, assets); !r) return {r.error(), {}};
  // Cleaning brings values such as a negative frame count to zero or above, which the page
  // conversion tests check.
  for (auto& a : assets) a.Clean();
  return {std::nullopt, std::move(assets)};
}

AssetQueue GetAssets(const ContextPtr& ctx, const std::string& folderAssetID, const ClientPtr& c) {
  auto pages =
      c->PaginatedGet(ctx, "/v2/assets/" + client::PathSegment(folderAssetID) +
                               "/children?include_deleted=false&page_size=500&sort=name,id");
  auto out = std::make_shared<Chan<AssetsPage>>();
  ProcessPages(ctx, pages, out, NewAssetsPage);
  return out;
}

Result<Asset> GetAsset(const ContextPtr& ctx, const std::string& assetID, const ClientPtr& c) {
  Asset asset;
  auto reply =
      c->Get(ctx, "/v2/assets/" + client::PathSegment(assetID) + "?include=cover_asset", client::DecodeInto(asset));
  if (!reply) return Fail(reply.error());
  asset.Clean();
  return asset;
}

Result<Asset> CreateAsset(const ContextPtr& ctx, const Asset& asset,
                          const std::string& parentAssetID, const ClientPtr& c) {
  Asset created;
  auto reply = c->Post(ctx, "/v2/assets/" + client::PathSegment(parentAssetID) + "/children", json::Encode(asset),
                       client::DecodeInto(created));
  if (!reply) return Fail(reply.error());
  // Unlike a lookup, the created record is returned without Clean.
  return created;
}

std::vector<DeleteFailure> DeleteAssetBatches(const ContextPtr& ctx,
                                              const std::vector<std::string>& assetIDs,
                                              const ClientPtr& c) {
  std::vector<DeleteFailure> failures;
  // For 100 IDs the batches are [0,49), [49,98) and [98,100), so 49, 49 and 2 IDs. An empty list
  // sends nothing and reports no failures.
  for (size_t start = 0; start < assetIDs.size(); start += kDeleteBatchSize) {
    json::Value batch = json::Value::array();
    size_t end = std::min(assetIDs.size(), start + kDeleteBatchSize);
    for (size_t i = start; i < end; ++i) batch.push_back({{"id", assetIDs[i]}});
    json::Value body = {{"batch", std::move(batch)}};
    // A null target means no answer body is decoded.
    auto reply = c->Delete(ctx, "/v2/batch/assets", json::Encode(body), nullptr);
    if (!reply) {
      // Only the IDs of the failing batch are recorded, together with its error.
      failures.push_back({{assetIDs.begin() + static_cast<std::ptrdiff_t>(start),
                           assetIDs.begin() + static_cast<std::ptrdiff_t>(end)},
                          std::move(reply.error())});
    }
  }
  return failures;
}

Result<void> DeleteAssets(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                          const ClientPtr& c) {
  auto failures = DeleteAssetBatches(ctx, assetIDs, c);
  if (failures.empty()) return {};
  // The errors of earlier failed batches are dropped.
  return Fail(std::move(failures.back().Err));
}

AssetQueue GetUploadStatus(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                           const ClientPtr& c) {
  // The body has the form {"asset_ids":[...],"page_size":500}.
  json::Value body = {{"asset_ids", assetIDs}, {"page_size", 500}};
  auto pages = c->PaginatedPost(ctx, "/v2/batch/assets/upload_status", json::Encode(body));
  auto out = std::make_shared<Chan<AssetsPage>>();
  ProcessPages(ctx, pages, out, NewAssetsPage);
  return out;
}

}  // namespace v2
}  // namespace tandrel::api
