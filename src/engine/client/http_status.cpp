/*
 * Wraps a bare HTTP status as an error reason of its own category and reads it back, with one
 * shared category object so that reasons compare equal by address.
 */
#include "engine/client/http_status.h"

#include <string>

namespace tandrel::client {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "http-status"; }
  std::string message(int value) const override { return "HTTP status " + std::to_string(value); }
};

const Category& category() {
  static const Category c;
  return c;
}

}  // namespace

std::error_code HttpStatusReason(int status) { return {status, category()}; }

int HttpStatusOf(const Error& err) {
  const std::error_code reason = err.Reason();
  return reason && reason.category() == category() ? reason.value() : 0;
}

bool IsPermanentStatus(int status) {
  // Example: 403 and 404 are permanent; 408, 429 and 503 are not.
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

}  // namespace tandrel::client
