// The service's library search: assets whose names match a query, filtered by the options.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/api/assets_v2.h"

namespace tandrel::api::search {

// The search request; members left empty are not sent.
struct Options {
  std::string AccountID;
  std::map<std::string, std::string> Filter;
  bool IncludeSharedProjects = false;
  bool IncludeDeleted = false;
  std::string Include;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string ProjectID;
  std::string Query;
  bool ShouldPersist = false;
  std::string Sort;
  std::vector<std::string> TeamIDs;

  template <class V>
  void JsonFields(V& v) {
    v("account_id", AccountID, json::kOmitEmpty);
    v("filter", Filter, json::kOmitEmpty);
    v("shared_projects", IncludeSharedProjects, json::kOmitEmpty);
    v("include_deleted", IncludeDeleted, json::kOmitEmpty);
    v("include", Include, json::kOmitEmpty);
    v("page", Page, json::kOmitEmpty);
    v("page_size", PageSize, json::kOmitEmpty);
    v("project_id", ProjectID, json::kOmitEmpty);
    v("q", Query, json::kOmitEmpty);
    v("persist", ShouldPersist, json::kOmitEmpty);
    v("sort", Sort, json::kOmitEmpty);
    v("team_id", TeamIDs, json::kOmitEmpty);
  }
};

// Posts `options` with `query` as its Query; the matching assets as sent (not cleaned).
Result<std::vector<api::Asset>> Asset(const ContextPtr& ctx, const std::string& query,
                                      Options options, const ClientPtr& c);

}  // namespace tandrel::api::search
