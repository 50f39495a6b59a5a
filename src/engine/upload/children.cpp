#include "engine/upload/children.h"

#include <iterator>
#include <optional>

#include "engine/api/assets.h"

namespace tandrel::upload {

Result<std::vector<api::Asset>> ListChildren(const ContextPtr& ctx,
                                             const std::string& folderAssetID,
                                             const client::ClientPtr& client) {
  std::vector<api::Asset> children;
  std::optional<Error> failed;
  auto pages = api::GetAssets(ctx, folderAssetID, client);
  // Every page is received, also after a failure: the queue's producer ends with the last.
  while (auto page = pages->Receive()) {
    if (page->Err) {
      if (!failed) failed = page->Err;
      continue;
    }
    std::move(page->Assets.begin(), page->Assets.end(), std::back_inserter(children));
  }
  if (failed) return Fail(*failed);
  return children;
}

}  // namespace tandrel::upload
