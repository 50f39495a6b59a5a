/*
 * Builds the client's own errors from one text table and packs each error's kind and HTTP status
 * into a single std::error_code of a private category. NewClientFailure fills the kind's text and
 * encodes the reason. ClientFailureOf and HttpStatusOf decode it again and give nothing or 0 for
 * errors of any other category.
 */
#include "engine/client/client_failure.h"

#include <string>

namespace tandrel::client {
namespace {

// A reason holds the failure and the status as failure * kStatusSpan + status.
constexpr int kStatusSpan = 1000;

struct Entry {
  ClientFailure failure;
  // "{status}", "{path}" and "{detail}" mark where the request's values go.
  std::string_view text;
};

// Find searches this table linearly; a kind missing from it is worded by its detail alone.
constexpr Entry kTable[] = {
    {ClientFailure::kRejected, "[{status}] {path}\n{detail}"},
    {ClientFailure::kForbidden, "[403] Forbidden | {path}"},
    {ClientFailure::kCredentialsExpired,
     "[401] User credentials expired. Failed to renew. Please login and try again"},
    {ClientFailure::kRefreshRefused, "[401] The refresh token was refused | {path}"},
    {ClientFailure::kGaveUp, "[{status}] {path}\ngave up after {detail} retries"},
    {ClientFailure::kTooLarge, "[{status}] {path}\nanswer larger than {detail} bytes"},
    {ClientFailure::kUndecodable, "[{status}] {path}\nfailed decoding the answer: {detail}"},
    {ClientFailure::kOffOriginRedirect, "[{status}] {path}\nredirect to another origin refused"},
    {ClientFailure::kGraphQL, "{detail}"},
    {ClientFailure::kPageLimit, "The listing has more pages than allowed | {path}"},
    {ClientFailure::kRepeatedPage, "The next page's URL repeats a page already fetched | {path}"},
    {ClientFailure::kOffHostPage, "The next page's URL is not on the API host | {path}"},
};

// Returns null for 0, the value ReasonValue gives for foreign errors, since the kinds start at 1.
const Entry* Find(int failure) {
  for (const Entry& e : kTable) {
    if (static_cast<int>(e.failure) == failure) return &e;
  }
  return nullptr;
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "api-client"; }
  // Splits the packed value back: 2403 (kForbidden, 403) reads as failure 2, HTTP status 403.
  std::string message(int value) const override {
    return "API client failure " + std::to_string(value / kStatusSpan) + ", HTTP status " +
           std::to_string(value % kStatusSpan);
  }
};

const Category& category() {
  // One shared instance: error_category compares by address, so every reason must use this same
  // object.
  static const Category c;
  return c;
}

// The reason's value, or 0 when `err` is no client failure.
int ReasonValue(const Error& err) {
  const std::error_code reason = err.Reason();
  return reason && reason.category() == category() ? reason.value() : 0;
}

// `text` with each marker replaced by its value; values are never searched again.
std::string Fill(std::string_view text, std::string_view status, std::string_view path,
                 std::string_view detail) {
  std::string out;
  while (!text.empty()) {
    // When no '{' is left, open is npos and so is close, which ends the loop; the rest is then
    // appended whole.
    const size_t open = text.find('{');
    const size_t close = text.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string_view marker = text.substr(open, close + 1 - open);
    if (marker == "{status}") {
      out.append(status);
    } else if (marker == "{path}") {
      out.append(path);
    } else {
      // Any other marker, known or not, takes the detail.
      out.append(detail);
    }
    // Drops the copied text and the marker, so the next find starts after the '}'.
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

}  // namespace

Error NewClientFailure(ClientFailure failure, int status, std::string_view path,
                       std::string_view detail) {
  const Entry* e = Find(static_cast<int>(failure));
  // Only 1..999 fits below kStatusSpan without spilling into the failure's digits; any other
  // status is stored as 0, while the text still shows it as given.
  const int shownStatus = status > 0 && status < kStatusSpan ? status : 0;
  return Error(std::error_code(static_cast<int>(failure) * kStatusSpan + shownStatus, category()),
               Fill(e ? e->text : "{detail}", std::to_string(status), path, detail));
}

std::optional<ClientFailure> ClientFailureOf(const Error& err) {
  const Entry* e = Find(ReasonValue(err) / kStatusSpan);
  if (!e) return std::nullopt;
  return e->failure;
}

int HttpStatusOf(const Error& err) { return ReasonValue(err) % kStatusSpan; }

bool IsPermanentStatus(int status) {
  // Example: 404 is permanent; 408, 429 and every 5xx are not.
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

}  // namespace tandrel::client
