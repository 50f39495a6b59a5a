/*
 * Fetches one team record by id and decodes the JSON answer into a Team; request errors are
 * returned as they are.
 */
#include "engine/api/team.h"

namespace tandrel::api {

Result<Team> GetTeam(const ContextPtr& ctx, const std::string& teamID, const ClientPtr& c) {
  Team t;
  auto reply = c->Get(ctx, "/v2/teams/" + client::PathSegment(teamID), client::DecodeInto(t));
  if (!reply) return Fail(reply.error());
  return t;
}

}  // namespace tandrel::api
