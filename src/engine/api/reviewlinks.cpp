/*
 * Turns the review link's paged listing of shared items into pages of assets: GetAssets opens the
 * paged GET and hands each page to NewAssetsPage through ProcessPages.
 */
#include "engine/api/reviewlinks.h"

namespace tandrel::api::reviewlinks {

AssetsPage NewAssetsPage(const client::Page& page) {
  if (page.Err) return {page.Err, {}};
  std::vector<SharedItem> items;
  if (auto r = json::Decode(page.Body, items); !r) return {r.error(), {}};
  AssetsPage out;
  for (auto& it : items) {
    // Items whose asset is absent are skipped, so a page may hold fewer assets than items, or
    // none.
    if (!it.Asset) continue;
    it.Asset->Clean();
    out.Assets.push_back(std::move(*it.Asset));
  }
  return out;
}

AssetQueue GetAssets(const ContextPtr& ctx, const std::string& reviewLinkID, const ClientPtr& c) {
  auto pages =
      c->PaginatedGet(ctx, "/v2/review_links/" + client::PathSegment(reviewLinkID) + "/items/shared?page_size=200");
  auto out = std::make_shared<Chan<AssetsPage>>();
  ProcessPages(ctx, pages, out, NewAssetsPage);
  return out;
}

}  // namespace tandrel::api::reviewlinks
