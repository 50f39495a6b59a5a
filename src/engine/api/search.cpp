/*
 * Runs the library search: the query is put into the options, the options are posted as JSON, and
 * the answer decodes into assets.
 */
#include "engine/api/search.h"

namespace tandrel::api::search {

Result<std::vector<api::Asset>> Asset(const ContextPtr& ctx, const std::string& query,
                                      Options options, const ClientPtr& c) {
  options.Query = query;
  std::vector<api::Asset> found;
  auto reply = c->Post(ctx, "/v2/search/library", json::Encode(options), client::DecodeInto(found));
  if (!reply) return Fail(reply.error());
  return found;
}

}  // namespace tandrel::api::search
