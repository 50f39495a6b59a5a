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
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_element) {
      root = n;
      break;
    }
  }
  if (!result) {
    return Sprintf("XML syntax error at offset %lld: %s", static_cast<long long>(result.offset),
                   result.description());
  }
  if (!root) {
    empty = true;
    return "EOF";
  }
  if (std::string_view(root.name()) != "Error") {
    return std::string("expected element type <Error> but have <") + root.name() + ">";
  }
  out.Code = root.child("Code").text().get();
  out.Message = root.child("Message").text().get();
  return std::nullopt;
}

}  // namespace

S3ResponseCheck CheckS3ResponseError(int statusCode, std::string_view body) {
  if (statusCode < 400) return {};
  if (statusCode >= 500) return {false, Error(Sprintf("[%d] S3 Internal error", statusCode))};
  XmlErrorResponse e;
  bool empty = false;
  if (auto why = UnmarshalXMLError(body, e, empty)) {
    if (empty) return {true, Error(Sprintf("[%d] S3 error without message", statusCode))};
    std::string wrapped = *why + "\nfailed to unmarshal error message";
    return {true,
            Error(Sprintf("[%d] S3 error. Failed parsing error message\n", statusCode) + wrapped)};
  }
  if (e.Code == "AccessDenied" && (e.Message.find("expired") != std::string::npos ||
                                   e.Message.find("denied") != std::string::npos)) {
    return {false,
            NewEnumeratedError(URLExpiredError(), Error(Sprintf("[%d] S3 error", statusCode)))};
  }
  bool retryable =
      std::find(retryableCodes.begin(), retryableCodes.end(), e.Code) != retryableCodes.end();
  return {!retryable,
          Error(Sprintf("[%d %s] S3 error. %s", statusCode, e.Code.c_str(), e.Message.c_str()))};
}

}  // namespace tandrel::transfer
