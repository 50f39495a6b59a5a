#include "engine/api/credentials.h"

#include <mutex>

namespace tandrel::api {

std::string Credentials::AccessToken() const {
  std::shared_lock lock(mu_);
  return accessToken_;
}

std::string Credentials::RefreshToken() const {
  std::shared_lock lock(mu_);
  return refreshToken_;
}

void Credentials::SetCredentials(std::string accessToken, std::string refreshToken) {
  std::unique_lock lock(mu_);
  accessToken_ = std::move(accessToken);
  refreshToken_ = std::move(refreshToken);
}

}  // namespace tandrel::api
