// What every stand-in for the service's API client shares: a retry limit means nothing to a fake
// that answers from memory, and its answers decode into the caller's target as the real
// client's do. The calls most fakes never expect have defaults here: no headers, no renewal, no
// listings, and a delete that fails.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/client/tandrel_client.h"

namespace tandrel::testing {

class FakeClientBase : public client::TandrelClient,
                       public std::enable_shared_from_this<FakeClientBase> {
 public:
  // The fake itself: it never retries. The fake must be owned by a shared_ptr.
  client::ClientPtr WithMaxRetries(int) override { return shared_from_this(); }

  client::Reply Delete(const ContextPtr&, const std::string&, const client::Params&,
                       const client::ResultTarget&) override {
    return Fail("unexpected");
  }
  const std::map<std::string, std::string>& Headers() const override { return headers_; }
  client::PageQueue PaginatedGet(const ContextPtr&, const std::string&) override { return nullptr; }
  client::PageQueue PaginatedPost(const ContextPtr&, const std::string&,
                                  const client::Params&) override {
    return nullptr;
  }
  void RenewAuthToken(const ContextPtr&) override {}

 private:
  const std::map<std::string, std::string> headers_;
};

// The reply of a 200 answer with `body`, decoded into `target`.
inline client::Reply Answer(std::string body, const client::ResultTarget& target) {
  if (Result<void> decoded = target(body); !decoded) return Fail(decoded.error());
  return client::HttpResponse{200, {}, std::move(body)};
}

}  // namespace tandrel::testing
