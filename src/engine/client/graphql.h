// The service's GraphQL endpoint: one POST of a payload to "/graphql", whose answer carries either
// errors or the data. Stateless; any task may call it.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "engine/client/tandrel_client.h"

namespace tandrel::client::graphql {

// One entry of an answer's "errors".
struct ErrorEntry {
  std::string Message;

  template <class V>
  void JsonFields(V& v) {
    v("message", Message);
  }
};

struct Response {
  std::vector<ErrorEntry> Errors;
  json::RawJson Data;

  template <class V>
  void JsonFields(V& v) {
    v("errors", Errors);
    v("data", Data);
  }
};

struct Pagination {
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  int64_t TotalCount = 0;
  int64_t TotalPages = 0;

  template <class V>
  void JsonFields(V& v) {
    v("pageNumber", PageNumber);
    v("pageSize", PageSize);
    v("totalCount", TotalCount);
    v("totalPages", TotalPages);
  }

  bool HasMorePages() const { return TotalPages > PageNumber; }
  int64_t NextPage() const { return PageNumber + 1; }
  // The JSON text.
  std::string String() const { return json::Encode(*this); }
};

// Posts `payload` (JSON text) to "/graphql". A client error comes back as it is; an answer with
// errors fails (kGraphQL) with their messages joined by "\n"; otherwise "data" is decoded into
// `result` (when given) and its decoding error returned.
Reply Request(const ContextPtr& ctx, const std::string& payload, const ResultTarget& result,
              TandrelClient& client);

}  // namespace tandrel::client::graphql
