#include "engine/client/graphql.h"

namespace tandrel::client::graphql {

Reply Request(const ContextPtr& ctx, const std::string& payload, const ResultTarget& result,
              TandrelClient& client) {
  Response response;
  Reply reply = client.Post(ctx, "/graphql", payload, DecodeInto(response));
  if (reply.Err) return reply;
  if (!response.Errors.empty()) {
    std::string text;
    for (size_t i = 0; i < response.Errors.size(); ++i) {
      if (i > 0) text += "\n";
      text += response.Errors[i].Message;
    }
    reply.Err = Error(std::move(text));
    return reply;
  }
  if (result && !response.Data.text.empty() && response.Data.text != "null") {
    reply.Err = ErrorOf(result(response.Data.text));
  }
  return reply;
}

}  // namespace tandrel::client::graphql
