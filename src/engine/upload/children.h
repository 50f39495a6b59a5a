// The listing of a folder at the service, every page at once: what looking for an asset made by
// a create request whose answer never arrived, or could not be read, works from.
//
// May be called from any task.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::upload {

// The children of `folderAssetID`; the error of the first page that could not be read.
Result<std::vector<api::Asset>> ListChildren(const ContextPtr& ctx,
                                             const std::string& folderAssetID,
                                             const client::ClientPtr& client);

}  // namespace tandrel::upload
