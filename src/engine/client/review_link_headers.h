// ReviewLinkHeaders: the credentials of a review link. A review-link download places one in its
// context under kReviewLinkHeadersKey; the API client then sends "x-review-link-id" and
// "x-password" with every request of that context. The password is a secret: never logged.
#pragma once

#include <string>

#include "common/context.h"

namespace tandrel::client {

struct ReviewLinkHeaders {
  std::string ID;
  std::string Password;
};

inline constexpr ContextKey<ReviewLinkHeaders> kReviewLinkHeadersKey{"review-link-headers"};

}  // namespace tandrel::client
