/*
 * Maps each TransportFailure to its cause text and to whether a retry can mend it, both read from
 * one table. It also exposes the failures as std::error_code values of a "transport" category, so
 * errors carry them as their reason. A failure missing from the table gets "transport failure" and
 * is not final.
 */
#include "engine/httputils/transport_failure.h"

#include <array>

namespace tandrel::httputils {
namespace {

struct Entry {
  TransportFailure failure;
  std::string_view text;  // "%s" marks where the detail goes
  bool final;
};

constexpr std::array kTable = {
    Entry{TransportFailure::kRedirectLimit, "stopped after %s redirects", true},
    Entry{TransportFailure::kUnsupportedScheme, "unsupported protocol scheme %s", true},
    Entry{TransportFailure::kUnknownAuthority,
          "tls: failed to verify certificate: x509: certificate signed by unknown authority", true},
    Entry{TransportFailure::kTLSHandshakeTimeout, "net/http: TLS handshake timeout", false},
    Entry{TransportFailure::kResponseHeaderTimeout, "net/http: timeout awaiting response headers",
          false},
    Entry{TransportFailure::kStalled, "no data transferred for %s", false},
    Entry{TransportFailure::kProxy, "proxy: %s", false},
    Entry{TransportFailure::kRewind, "cannot rewind the request body", false},
    Entry{TransportFailure::kOutOfMemory, "out of memory", false},
    Entry{TransportFailure::kNetwork, "%s", false},
};

const Entry* find(TransportFailure failure) {
  for (const Entry& e : kTable) {
    if (e.failure == failure) return &e;
  }
  return nullptr;
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int value) const override {
    // No detail is passed here, so a text's "%s" becomes empty: kStalled reads "no data
    // transferred for ".
    return TransportFailureText(static_cast<TransportFailure>(value));
  }
};

}  // namespace

std::string TransportFailureText(TransportFailure failure, std::string_view detail) {
  const Entry* e = find(failure);
  if (!e) return "transport failure";
  std::string text(e->text);
  // Only the first "%s" is filled, and a text without one ignores the detail. Example:
  // kRedirectLimit with "10" gives "stopped after 10 redirects".
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, detail);
  return text;
}

bool IsFinal(TransportFailure failure) {
  const Entry* e = find(failure);
  return e && e->final;
}

std::error_code make_error_code(TransportFailure failure) {
  // There is one static category object, so the category comparison in IsFinalTransportError
  // matches every code made here.
  static const Category category;
  return {static_cast<int>(failure), category};
}

bool IsFinalTransportError(const Error& err) {
  std::error_code reason = err.Reason();
  // Every failure's code has the same category, so kNetwork here only picks the category. Errors
  // of other categories, such as an ended context's, are never final.
  return reason && reason.category() == make_error_code(TransportFailure::kNetwork).category() &&
         IsFinal(static_cast<TransportFailure>(reason.value()));
}

}  // namespace tandrel::httputils
