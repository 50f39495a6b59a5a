/*
 * The getters take the shared lock and return copies, while SetCredentials holds the exclusive
 * lock for both assignments.
 */
#include "engine/api/credentials.h"


namespace tandrel::api {

std::string Credentials::AccessToken() const {
  ReaderMutexLock lock(mu_);
  return accessToken_;
}

std::string Credentials::RefreshToken() const {
  ReaderMutexLock lock(mu_);
  return refreshToken_;
}

void Credentials::SetCredentials(std::string accessToken, std::string refreshToken) {
  WriterMutexLock lock(mu_);
  accessToken_ = std::move(accessToken);
  refreshToken_ = std::move(refreshToken);
}

}  // namespace tandrel::api
