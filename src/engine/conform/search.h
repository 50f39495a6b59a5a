// Asset search by name: finds, inside a folder tree of the service, the assets that carry the
// media names an edit list uses.
//
// SearchFolder looks first through the folder's whole tree (depth 20, folders included: an R3D
// clip is found as its .RDC folder), then asks the service's library search for each name still
// missing, keeping only files whose parent lies in the tree and, among several, the largest.
// Names compare without their extensions, case included. When the folder or its tree cannot be
// read nothing is searched: every name is missing and FolderResult::Err says why, since "not
// found" would be untrue. Failures of single searches go to the process log and leave their
// names missing; a cancelled context stops the searches, and the names not yet searched stay
// missing.
//
// Stateless; every function may be called from any task. SearchFolder sends its requests one
// after another on the calling task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/api/asset.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::conform {

// Only the first page of a library search is looked at.
inline constexpr int64_t kSearchPageSize = 10;
inline constexpr int kTreeDepth = 20;

struct FoundAsset {
  api::Asset Asset;
  std::string MatchedSearchName;  // the name of the edit list it matched
};

struct FolderResult {
  std::vector<FoundAsset> Found;     // folder stage first, each asset once
  std::vector<std::string> Missing;  // in the order of the search names
  // The folder or its tree could not be read: why (every name is then missing, unsearched).
  std::optional<Error> Err;
};

FolderResult SearchFolder(const ContextPtr& ctx, const std::string& folderID,
                          const std::string& accountID, const std::vector<std::string>& searchNames,
                          const client::ClientPtr& client);

// The first search name whose name without extension equals `assetName` without extension.
std::optional<std::string> MatchesSearchName(const std::vector<std::string>& searchNames,
                                             const std::string& assetName);

// The asset records, in order.
std::vector<api::Asset> MapToAssets(const std::vector<FoundAsset>& found);

}  // namespace tandrel::conform
