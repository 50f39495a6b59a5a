/*
 * Routes each asset call to the v2 or the GraphQL implementation, chosen by the server flavour
 * stored in the context. Only the listing has a GraphQL form. Under GraphQL the other calls answer
 * without a request: lookups and creation fail with kNoGraphQLForm, deletes succeed without
 * deleting anything, and the upload status returns a closed queue.
 */
#include "engine/api/assets.h"

#include "engine/api/assets_graphql.h"

namespace tandrel::api {

bool IsGraphQLContext(const Context& ctx) {
  // A context without the key, or with any other value under it, uses v2.
  auto* flavour = ctx.Value(kServerContextKey);
  return flavour && *flavour == kGraphQLServerContext;
}

AssetQueue GetAssets(const ContextPtr& ctx, const std::string& folderAssetID, const ClientPtr& c) {
  if (IsGraphQLContext(*ctx)) return graphql::GetAssets(ctx, folderAssetID, c);
  return v2::GetAssets(ctx, folderAssetID, c);
}

Result<Asset> GetAsset(const ContextPtr& ctx, const std::string& assetID, const ClientPtr& c) {
  if (IsGraphQLContext(*ctx)) return Fail(kNoGraphQLForm);
  return v2::GetAsset(ctx, assetID, c);
}

Result<Asset> CreateAsset(const ContextPtr& ctx, const Asset& asset,
                          const std::string& parentAssetID, const ClientPtr& c) {
  if (IsGraphQLContext(*ctx)) return Fail(kNoGraphQLForm);
  return v2::CreateAsset(ctx, asset, parentAssetID, c);
}

Result<void> DeleteAssets(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                          const ClientPtr& c) {
  if (IsGraphQLContext(*ctx)) return {};
  return v2::DeleteAssets(ctx, assetIDs, c);
}

std::vector<DeleteFailure> DeleteAssetBatches(const ContextPtr& ctx,
                                              const std::vector<std::string>& assetIDs,
                                              const ClientPtr& c) {
  // No failures are reported because no delete is attempted.
  if (IsGraphQLContext(*ctx)) return {};
  return v2::DeleteAssetBatches(ctx, assetIDs, c);
}

AssetQueue GetUploadStatus(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                           const ClientPtr& c) {
  if (IsGraphQLContext(*ctx)) return ClosedAssetQueue();
  return v2::GetUploadStatus(ctx, assetIDs, c);
}

}  // namespace tandrel::api
