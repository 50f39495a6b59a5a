/*
 * Finds assets by name in two stages over one fetched folder tree. FolderStage matches names
 * against every tree record, largest first. FileStage then sends one library search per name still
 * left, accepting only results whose parent is in the tree. Both stages erase each matched name
 * from the shared `remaining` list, which becomes FolderResult::Missing.
 */
#include "engine/conform/search.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <map>
#include <unordered_set>

#include "common/log.h"
#include "engine/api/assets.h"
#include "engine/api/search.h"
#include "engine/fileutils/fileutils.h"

namespace tandrel::conform {

namespace {

// The answer of the tree request: levels of the tree by depth ("0" the folder itself).
using FolderTree = std::map<std::string, std::vector<api::Asset>>;

// Every record of the tree once, in tree order.
struct FlatTree {
  std::vector<api::Asset> assets;
  // IDs of the records kept: they drop duplicates across levels and decide whether a search
  // result's parent lies in the tree.
  std::unordered_set<std::string> ids;
};

FlatTree flatten(FolderTree& tree) {
  FlatTree flat;
  for (auto& [level, assets] : tree) {
    for (auto& asset : assets) {
      // A record already taken from an earlier level key is skipped, so the first copy is the one
      // kept.
      if (!flat.ids.insert(asset.ID).second) continue;
      asset.Clean();
      // Records are moved out, so `tree` must not be read after flattening.
      flat.assets.push_back(std::move(asset));
    }
  }
  return flat;
}

void RemoveFirst(std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) names.erase(it);
}

std::vector<FoundAsset> FolderStage(FlatTree& flat, std::vector<std::string>& remaining) {
  // The largest first, so that of several assets of one name the largest is taken, as the file
  // stage does (ties keep tree order).
  std::stable_sort(
      flat.assets.begin(), flat.assets.end(),
      [](const api::Asset& a, const api::Asset& b) { return a.Filesize > b.Filesize; });
  std::vector<FoundAsset> found;
  for (const auto& asset : flat.assets) {
    if (remaining.empty()) break;
    if (auto name = MatchesSearchName(remaining, asset.Name)) {
      found.push_back({asset, *name});
      // Only the first equal entry is erased, so a name listed twice needs two matching assets.
      RemoveFirst(remaining, *name);
    }
  }
  return found;
}

std::vector<FoundAsset> FileStage(const ContextPtr& ctx, const api::Asset& folder,
                                  const std::string& accountID, const FlatTree& flat,
                                  std::vector<std::string>& remaining,
                                  const client::ClientPtr& client) {
  api::search::Options options;
  options.AccountID = accountID;
  options.Filter = {{"type", api::kAssetTypeFile}};
  options.IncludeSharedProjects = true;
  options.PageSize = kSearchPageSize;
  options.ProjectID = folder.ProjectID;

  std::vector<FoundAsset> found;
  // Iterates over a copy because matches are erased from `remaining` inside the loop.
  const std::vector<std::string> names = remaining;
  for (const auto& name : names) {
    // Checked before each request: after cancellation, the names not yet searched stay in
    // `remaining`.
    if (ctx->Done()) break;
    // The query drops the extension; the name match is checked again below, because results may
    // differ in base name or case.
    auto results = api::search::Asset(ctx, fileutils::RemoveExtension(name), options, client);
    if (!results) {
      Log("Search for " + name + " failed: " + results.error().Message());
      continue;
    }
    // Results beyond the page size are cut off, so at most 10 candidates are looked at.
    if (results->size() > static_cast<size_t>(kSearchPageSize)) results->resize(kSearchPageSize);
    const api::Asset* best = nullptr;
    for (auto& candidate : *results) {
      candidate.Clean();
      if (!MatchesSearchName({name}, candidate.Name)) continue;
      if (!flat.ids.contains(candidate.ParentID)) continue;  // outside the searched tree
      // Only a strictly larger file replaces the current best, so among equal sizes the earlier
      // result stays.
      if (!best || candidate.Filesize > best->Filesize) best = &candidate;
    }
    if (best) {
      found.push_back({*best, name});
      RemoveFirst(remaining, name);
    }
  }
  return found;
}

}  // namespace

// Both sides lose their extension and compare byte for byte, so case matters; the first name in
// list order wins.
std::optional<std::string> MatchesSearchName(const std::vector<std::string>& searchNames,
                                             const std::string& assetName) {
  const std::string base = fileutils::RemoveExtension(assetName);
  for (const auto& name : searchNames) {
    if (fileutils::RemoveExtension(name) == base) return name;
  }
  return std::nullopt;
}

std::vector<api::Asset> MapToAssets(const std::vector<FoundAsset>& found) {
  std::vector<api::Asset> assets;
  assets.reserve(found.size());
  for (const auto& f : found) assets.push_back(f.Asset);
  return assets;
}

FolderResult SearchFolder(const ContextPtr& ctx, const std::string& folderID,
                          const std::string& accountID, const std::vector<std::string>& searchNames,
                          const client::ClientPtr& client) {
  auto folder = api::GetAsset(ctx, folderID, client);
  // Without the folder there is no project ID to search in, so every name is returned as missing,
  // with the reason.
  if (!folder) {
    Log("Could not fetch the folder " + folderID + " to search: " + folder.error().Message());
    return {{}, searchNames, Error("Could not read the folder to search: " +
                                   folder.error().Message())};
  }
  FolderTree tree;
  // The ID comes from the host: encoded, it stays one path segment.
  const std::string endpoint = "/v2/assets/" +
                               boost::urls::encode(folderID, boost::urls::unreserved_chars) +
                               "/tree?depth=" + std::to_string(kTreeDepth);
  // DecodeInto fills `tree`; a body that is not an object of levels, such as an array, makes the
  // reply fail.
  auto reply = client->Get(ctx, endpoint, client::DecodeInto(tree));
  if (!reply) {
    Log("Could not fetch the tree of the folder " + folderID + ": " + reply.error().Message());
    return {{}, searchNames, Error("Could not read the folder tree to search: " +
                                   reply.error().Message())};
  }
  FlatTree flat = flatten(tree);

  std::vector<std::string> remaining = searchNames;
  std::vector<FoundAsset> found = FolderStage(flat, remaining);
  // The library search runs only for names the tree did not supply.
  if (!remaining.empty()) {
    auto more = FileStage(ctx, *folder, accountID, flat, remaining, client);
    found.insert(found.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }

  // Keeps the first FoundAsset of each asset ID, with folder-stage matches ahead of search
  // matches.
  std::unordered_set<std::string> seen;
  std::vector<FoundAsset> unique;
  for (auto& f : found) {
    if (seen.insert(f.Asset.ID).second) unique.push_back(std::move(f));
  }
  return {std::move(unique), std::move(remaining), std::nullopt};
}

}  // namespace tandrel::conform
