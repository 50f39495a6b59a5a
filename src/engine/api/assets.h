// The asset operations as the rest of the program calls them. A context value under
// kServerContextKey equal to "/graphql" routes the folder listing to the GraphQL endpoint; every
// other value, or none, uses the REST forms (nothing in the program sets it today). Under GraphQL
// the operations that have no GraphQL form do nothing: lookups and creations fail with
// kNoGraphQLForm, deletion deletes nothing, the upload status listing is an empty closed queue.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "engine/api/assets_v2.h"

namespace tandrel::api {

using ServerContext = std::string;
inline constexpr ContextKey<ServerContext> kServerContextKey{"server-context"};
inline constexpr const char* kGraphQLServerContext = "/graphql";
inline constexpr const char* kNoGraphQLForm = "This request has no GraphQL form";

bool IsGraphQLContext(const Context& ctx);

AssetQueue GetAssets(const ContextPtr& ctx, const std::string& folderAssetID, const ClientPtr& c);
Result<Asset> GetAsset(const ContextPtr& ctx, const std::string& assetID, const ClientPtr& c);
Result<Asset> CreateAsset(const ContextPtr& ctx, const Asset& asset,
                          const std::string& parentAssetID, const ClientPtr& c);
Result<void> DeleteAssets(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                          const ClientPtr& c);
std::vector<DeleteFailure> DeleteAssetBatches(const ContextPtr& ctx,
                                              const std::vector<std::string>& assetIDs,
                                              const ClientPtr& c);
AssetQueue GetUploadStatus(const ContextPtr& ctx, const std::vector<std::string>& assetIDs,
                           const ClientPtr& c);

}  // namespace tandrel::api
