/*
 * Lists a folder's children through the GraphQL endpoint, one request per page. GetAssetsPayload
 * builds each request body from the fixed query text, the folder ID and the page number. GetAssets
 * starts a task that asks for pages from 1 upward, decodes each answer into PaginatedAsset and
 * pushes its children onto the returned queue. It stops when the pages run out, a request fails or
 * the consumer stops taking pages, and it closes the queue on every one of these exits.
 */
#include "engine/api/assets_graphql.h"

#include <memory>

#include "common/task.h"

namespace tandrel::api::graphql {

const char* const kGetAssetsQuery =
    "query GetAssets($folderAssetId: ID!, $pagination: PaginationInput) {\n"
    "\tassetChildren(folderAssetId: $folderAssetId, pagination: $pagination) {\n"
    "\t\tpagination {\n"
    "\t\t\tpageNumber\n"
    "\t\t\ttotalPages\n"
    "\t\t}\n"
    "\t\tresult {\n"
    "\t\t\tid\n"
    "\t\t\tindex\n"
    "\t\t\tname\n"
    "\t\t\tinsertedAt\n"
    "\t\t\tcreator {\n"
    "\t\t\t\tname\n"
    "\t\t\t}\n"
    "\t\t\t... on VideoAsset {\n"
    "\t\t\t\tthumbs {\n"
    "\t\t\t\t\tthumb\n"
    "\t\t\t\t\tthumb540\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t\t... on ImageAsset {\n"
    "\t\t\t\tthumbs {\n"
    "\t\t\t\t\tthumb\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

std::string GetAssetsPayload(const std::string& folderAssetID, int64_t pageNumber) {
  // nlohmann's objects keep their members sorted, which is the order the payload wants.
  json::Value payload = {{"operationName", "GetAssets"},
                         {"query", kGetAssetsQuery},
                         {"variables",
                          {{"folderAssetId", folderAssetID},
                           {"pagination", {{"pageNumber", pageNumber}, {"pageSize", kPageSize}}}}}};
  return json::Encode(payload);
}

AssetQueue GetAssets(const ContextPtr& ctx, const std::string& folderAssetID, const ClientPtr& c) {
  auto out = std::make_shared<Chan<AssetsPage>>();
  Go([ctx, folderAssetID, c, out] {
    for (int64_t page = 1;;) {
      PaginatedAsset answer;
      auto reply = client::graphql::Request(ctx, GetAssetsPayload(folderAssetID, page),
                                            client::DecodeInto(answer), *c);
      // A failed request becomes a single error page and ends the listing; there is no retry.
      if (!reply) {
        out->Send(*ctx, AssetsPage{reply.error(), {}});
        break;
      }
      const auto& pagination = answer.AssetChildren.Pagination;
      // Send returns false once the context has ended or the consumer has closed the queue, and
      // then no further page is requested.
      if (!out->Send(*ctx, AssetsPage{std::nullopt, std::move(answer.AssetChildren.Result)})) {
        break;
      }
      if (!pagination.HasMorePages()) break;
      // Never ask for the same page twice, whatever page number the answer claims.
      page = std::max(pagination.NextPage(), page + 1);
    }
    out->Close();
  });
  return out;
}

}  // namespace tandrel::api::graphql
