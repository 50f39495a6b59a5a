// Team: the service's record of a team ("/v2/teams/<id>"); it names the account that owns the
// team's projects. A plain value.
#pragma once

#include <string>

#include "common/context.h"
#include "common/format.h"
#include "common/json.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::api {

struct Team {
  std::string AccountID;
  std::string CreatorID;
  SystemTime DeletedAt{};
  std::string ID;
  SystemTime InsertedAt{};
  std::string Name;
  std::string TeamImage;
  SystemTime UpdatedAt{};

  template <class V>
  void JsonFields(V& v) {
    v("account_id", AccountID);
    v("creator_id", CreatorID);
    v("deleted_at", DeletedAt);
    v("id", ID);
    v("inserted_at", InsertedAt);
    v("name", Name);
    v("team_image", TeamImage);
    v("updated_at", UpdatedAt);
  }
};

using client::ClientPtr;

Result<Team> GetTeam(const ContextPtr& ctx, const std::string& teamID, const ClientPtr& c);

}  // namespace tandrel::api
