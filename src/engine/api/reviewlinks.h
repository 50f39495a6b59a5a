// The items shared through a review link, as a paged listing of assets. The context must carry
// the link's ReviewLinkHeaders (client/review_link_headers.h): the client sends them as the
// "x-review-link-id" and "x-password" headers.
#pragma once

#include <optional>
#include <string>

#include "engine/api/assets_v2.h"

namespace tandrel::api::reviewlinks {

// One shared item; items without an asset are left out of the listing.
struct SharedItem {
  std::optional<api::Asset> Asset;

  template <class V>
  void JsonFields(V& v) {
    v("asset", Asset);
  }
};

// 200 items per page; each page holds the items' assets, cleaned, in item order.
AssetQueue GetAssets(const ContextPtr& ctx, const std::string& reviewLinkID, const ClientPtr& c);

// A page of the listing: its error, or its body decoded as items.
AssetsPage NewAssetsPage(const client::Page& page);

}  // namespace tandrel::api::reviewlinks
