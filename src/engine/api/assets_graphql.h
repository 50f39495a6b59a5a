// The folder listing through the GraphQL endpoint: 50 children per page, asked for page after
// page on a task of its own. Only "id" and "name" of each child land in the Asset records, which
// are not cleaned. The queue behaves as the REST listing's.
#pragma once

#include <string>
#include <vector>

#include "engine/api/asset.h"
#include "engine/api/assets_v2.h"
#include "engine/client/graphql.h"

namespace tandrel::api::graphql {

// The listing query: operation "GetAssets" with $folderAssetId and $pagination.
extern const char* const kGetAssetsQuery;

struct AssetChildren {
  client::graphql::Pagination Pagination;
  std::vector<Asset> Result;

  template <class V>
  void JsonFields(V& v) {
    v("pagination", Pagination);
    v("result", Result);
  }
};

struct PaginatedAsset {
  graphql::AssetChildren AssetChildren;

  template <class V>
  void JsonFields(V& v) {
    v("assetChildren", AssetChildren);
  }
};

inline constexpr int64_t kPageSize = 50;

// The request payload for one page.
std::string GetAssetsPayload(const std::string& folderAssetID, int64_t pageNumber);

AssetQueue GetAssets(const ContextPtr& ctx, const std::string& folderAssetID, const ClientPtr& c);

}  // namespace tandrel::api::graphql
