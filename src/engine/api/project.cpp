/*
 * Fetches projects: GetProject reads the record by id and clamps negative byte counts to 0, and
 * GetProjectByAssetID first fetches the asset, then its project.
 */
#include "engine/api/project.h"

#include <algorithm>

#include "engine/api/assets.h"

namespace tandrel::api {

Result<Project> GetProject(const ContextPtr& ctx, const std::string& projectID,
                           const ClientPtr& c) {
  Project p;
  auto reply = c->Get(ctx, "/v2/projects/" + client::PathSegment(projectID), client::DecodeInto(p));
  if (!reply) return Fail(reply.error());
  // A negative value such as -5 is stored as 0; the other counts are kept as sent.
  p.ArchivedStorage = std::max<int64_t>(p.ArchivedStorage, 0);
  p.Storage = std::max<int64_t>(p.Storage, 0);
  return p;
}

Result<Project> GetProjectByAssetID(const ContextPtr& ctx, const std::string& assetID,
                                    const ClientPtr& c) {
  auto asset = GetAsset(ctx, assetID, c);
  if (!asset) return Fail(asset.error());
  return GetProject(ctx, asset->ProjectID, c);
}

}  // namespace tandrel::api
