// Classification of object storage answers: the S3 XML error bodies of pre-signed URL requests
// turned into retryable, fatal and expired-URL failures of a part transfer.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tandrel::transfer {

// Storage error codes after which a part is retried.
inline constexpr std::array<std::string_view, 4> retryableCodes = {
    "RequestError", "RequestTimeout", "ResponseTimeout", "OperationAborted"};

struct S3ResponseCheck {
  bool isFatal = false;
  std::optional<Error> err;  // nothing for a success
};

// Classifies an answer by its status and (the start of) its body:
//   below 400  no error;
//   500 and up "[<status>] S3 Internal error", not fatal;
//   400 to 499 the body's <Error> element decides:
//     no element at all        "[<status>] S3 error without message", fatal;
//     not XML or not <Error>   "[<status>] S3 error. Failed parsing error message\n<why>\nfailed to
//                              unmarshal error message", fatal;
//     AccessDenied whose message contains "expired" or "denied": a copy of URLExpiredError
//                              caused by "[<status>] S3 error", not fatal;
//     otherwise                "[<status> <Code>] S3 error. <Message>", not fatal for
//                              retryableCodes, fatal for every other code.
// XML is read without DTDs or entity expansion beyond the five predefined entities.
S3ResponseCheck CheckS3ResponseError(int statusCode, std::string_view body);

}  // namespace tandrel::transfer
