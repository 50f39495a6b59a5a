// A credential store: the access token (the whole "Authorization" header value,
// scheme word included) and the refresh token that the host hands over, or that token renewal
// replaces. Both are secrets: nothing here logs or prints them. The engine's one store is in its
// Env.
//
// Any task may read or write; a reader/writer lock guards both tokens, and SetCredentials replaces
// them together so that no reader sees a new access token with an old refresh token.
#pragma once

#include <string>

#include "common/mutex.h"

namespace tandrel::api {

class Credentials {
 public:
  std::string AccessToken() const;
  std::string RefreshToken() const;
  void SetCredentials(std::string accessToken, std::string refreshToken);

 private:
  mutable ReaderMutex mu_;
  std::string accessToken_ GUARDED_BY(mu_);
  std::string refreshToken_ GUARDED_BY(mu_);
};

}  // namespace tandrel::api
