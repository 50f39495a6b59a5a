/*
 * Turns a storage answer's status and body into an Error. Statuses below 400 pass and 5xx become
 * kInternal; a 4xx body is parsed with pugixml as one <Error> element, whose Code and Message
 * choose between the URL-expired, retryable and refused failures. Each failure carries a
 * StorageFailure from a private error category. kKinds gives each StorageFailure its text and
 * whether it is fatal, and IsFatalStorageError looks a reason up there only when its category is
 * this one.
 */
#include "engine/transfer/check_s3_response_error.h"

#include <algorithm>
#include <pugixml.hpp>
#include <string>

#include "common/format.h"
#include "engine/transfer/errors.h"

namespace tandrel::transfer {

namespace {

struct XmlErrorResponse {
  std::string Code;
  std::string Message;
};

// Why a body is not one <Error> element, or nothing when `out` was filled. `empty` is set when the
// body ends before any element.
std::optional<std::string> UnmarshalXMLError(std::string_view body, XmlErrorResponse& out,
                                             bool& empty) {
  pugi::xml_document doc;
  // A fragment parse reads the first element and tolerates text around it; DOCTYPE sections are
  // skipped, never interpreted.
  unsigned options = pugi::parse_fragment | pugi::parse_escapes | pugi::parse_eol;
  pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size(), options);
  pugi::xml_node root;
  // The first element node is taken while any declaration, comment or whitespace before it is
  // skipped; root is found before the parse result is checked but is only used once the parse
  // succeeded.
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_element) {
      root = n;
      break;
    }
  }
  // A syntax error comes before every other check, so a truncated "<Error><Code>X</Code>" reports
  // the parser's offset and description rather than a wrong or missing element.
  if (!result) {
    return Sprintf("XML syntax error at offset %lld: %s", static_cast<long long>(result.offset),
                   result.description());
  }
  // Only whitespace, a declaration or comments were read; the caller tells this case apart through
  // `empty`, not through the returned text.
  if (!root) {
    empty = true;
    return "EOF";
  }
  // The name comparison is case-sensitive, so <error> or <html> is rejected and named in the text.
  if (std::string_view(root.name()) != "Error") {
    return std::string("expected element type <Error> but have <") + root.name() + ">";
  }
  // An absent <Code> or <Message> yields an empty string, because text() of a missing node gives
  // "".
  out.Code = root.child("Code").text().get();
  out.Message = root.child("Message").text().get();
  return std::nullopt;
}

struct FailureKind {
  StorageFailure failure;
  std::string_view name;
  bool fatal;
};

// Searched by value, not by position. `fatal` is what IsFatalStorageError returns for each reason.
constexpr FailureKind kKinds[] = {
    {StorageFailure::kInternal, "storage internal error", false},
    {StorageFailure::kNoMessage, "storage error without message", true},
    {StorageFailure::kUnreadable, "unreadable storage error", true},
    {StorageFailure::kURLExpired, "expired storage URL", false},
    {StorageFailure::kRetryable, "retryable storage error", false},
    {StorageFailure::kRefused, "storage refusal", true},
};

// Linear search over the kinds; it returns nullptr for a value no kind has, such as 0 or 7.
const FailureKind* KindOf(int value) {
  for (const auto& k : kKinds) {
    if (static_cast<int>(k.failure) == value) return &k;
  }
  return nullptr;
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "storage"; }
  std::string message(int value) const override {
    const FailureKind* k = KindOf(value);
    return k ? std::string(k->name) : "storage failure";
  }
};

std::unexpected<Error> Refusal(StorageFailure failure, std::string text) {
  return Fail(Error(failure, std::move(text)));
}

}  // namespace

std::error_code make_error_code(StorageFailure failure) {
  // A single function-local instance gives every code the same category object, which
  // IsFatalStorageError compares against.
  static const Category category;
  return {static_cast<int>(failure), category};
}

bool IsFatalStorageError(const Error& err) {
  const std::error_code reason = err.Reason();
  // An error without a reason, or with one from another category whose values may overlap these,
  // is never fatal here.
  if (!reason || reason.category() != make_error_code(StorageFailure::kInternal).category()) {
    return false;
  }
  const FailureKind* k = KindOf(reason.value());
  return k && k->fatal;
}

Result<void> CheckS3ResponseError(int statusCode, std::string_view body) {
  if (statusCode < 400) return {};
  if (statusCode >= 500) {
    return Refusal(StorageFailure::kInternal, Sprintf("[%d] S3 Internal error", statusCode));
  }
  XmlErrorResponse e;
  bool empty = false;
  if (auto why = UnmarshalXMLError(body, e, empty)) {
    if (empty) {
      return Refusal(StorageFailure::kNoMessage,
                     Sprintf("[%d] S3 error without message", statusCode));
    }
    return Refusal(StorageFailure::kUnreadable,
                   Sprintf("[%d] S3 error. Failed parsing error message\n", statusCode) + *why +
                       "\nfailed to unmarshal error message");
  }
  // Case-sensitive substring tests: "Access Denied" contains neither word, so that AccessDenied
  // goes on to the refused branch and is fatal.
  if (e.Code == "AccessDenied" && (e.Message.find("expired") != std::string::npos ||
                                   e.Message.find("denied") != std::string::npos)) {
    // Wrapped as the transfer's URL-expired failure, with kURLExpired attached as the reason, so
    // IsFatalStorageError finds it non-fatal.
    return Fail(NewTransferFailure(TransferFailure::kURLExpired,
                                   Error(Sprintf("[%d] S3 error", statusCode)))
                    .WithReason(StorageFailure::kURLExpired));
  }
  // Exact, case-sensitive match; an empty Code from an <Error> without <Code> is not in the list
  // and is refused.
  const bool retryable =
      std::find(retryableCodes.begin(), retryableCodes.end(), e.Code) != retryableCodes.end();
  return Refusal(retryable ? StorageFailure::kRetryable : StorageFailure::kRefused,
                 Sprintf("[%d %s] S3 error. %s", statusCode, e.Code.c_str(), e.Message.c_str()));
}

}  // namespace tandrel::transfer
