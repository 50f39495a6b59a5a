/*
 * Fetches account records from the service through the client's JSON decoding and clamps their
 * negative byte counts. The team variant makes two requests in order: it reads the team, then the
 * account named by its AccountID.
 */
#include "engine/api/account.h"

#include <algorithm>

#include "engine/api/team.h"

namespace tandrel::api {

Result<Account> GetAccount(const ContextPtr& ctx, const std::string& accountID,
                           const ClientPtr& c) {
  Account a;
  auto reply = c->Get(ctx, "/v2/accounts/" + client::PathSegment(accountID), client::DecodeInto(a));
  if (!reply) return Fail(reply.error());
  a.Storage = std::max<int64_t>(a.Storage, 0);
  a.Subscription.TotalStorageLimit = std::max<int64_t>(a.Subscription.TotalStorageLimit, 0);
  return a;
}

Result<Account> GetAccountByTeamID(const ContextPtr& ctx, const std::string& teamID,
                                   const ClientPtr& c) {
  auto team = GetTeam(ctx, teamID, c);
  if (!team) return Fail(team.error());
  // The same context and client serve both requests.
  return GetAccount(ctx, team->AccountID, c);
}

}  // namespace tandrel::api
