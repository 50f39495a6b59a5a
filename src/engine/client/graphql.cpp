/*
 * Sends one GraphQL payload through the client's Post and turns an answer that carries errors into
 * a kGraphQL failure, or hands its data to the caller's target.
 */
#include "engine/client/graphql.h"

#include "engine/client/client_failure.h"

namespace tandrel::client::graphql {

Reply Request(const ContextPtr& ctx, const std::string& payload, const ResultTarget& result,
              TandrelClient& client) {
  Response response;
  Reply reply = client.Post(ctx, "/graphql", payload, DecodeInto(response));
  if (!reply) return reply;
  if (!response.Errors.empty()) {
    std::string text;
    for (size_t i = 0; i < response.Errors.size(); ++i) {
      if (i > 0) text += "\n";
      text += response.Errors[i].Message;
    }
    return Fail(NewClientFailure(ClientFailure::kGraphQL, reply->status, "/graphql", text));
  }
  // A missing or null "data" is not decoded, so the target is never called with nothing to decode.
  if (result && !response.Data.text.empty() && response.Data.text != "null") {
    if (Result<void> decoded = result(response.Data.text); !decoded) return Fail(decoded.error());
  }
  return reply;
}

}  // namespace tandrel::client::graphql
