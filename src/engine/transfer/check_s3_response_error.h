// Classification of object storage answers: the S3 XML error bodies of pre-signed URL requests
// turned into retryable, fatal and expired-URL failures of a part transfer.
#pragma once

#include <array>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace tandrel::transfer {

// Storage error codes after which a part is retried.
inline constexpr std::array<std::string_view, 4> retryableCodes = {
    "RequestError", "RequestTimeout", "ResponseTimeout", "OperationAborted"};

// What a storage error answer says; the reason of CheckS3ResponseError's errors.
enum class StorageFailure {
  kInternal = 1,  // a 5xx answer; not fatal
  kNoMessage,     // a 4xx answer without any element; fatal
  kUnreadable,    // a 4xx answer that is not one <Error> element; fatal
  kURLExpired,    // AccessDenied for an expired or refused signature; not fatal
  kRetryable,     // one of retryableCodes; not fatal
  kRefused,       // any other code; fatal
};

std::error_code make_error_code(StorageFailure failure);

// True when `err` is a storage answer that no retry of the same request mends.
bool IsFatalStorageError(const Error& err);

// Classifies an answer by its status and (the start of) its body; each error's reason is its
// StorageFailure:
//   below 400  success;
//   500 and up "[<status>] S3 Internal error", not fatal;
//   400 to 499 the body's <Error> element decides:
//     no element at all        "[<status>] S3 error without message", fatal;
//     not XML or not <Error>   "[<status>] S3 error. Failed parsing error message\n<why>\nfailed to
//                              unmarshal error message", fatal;
//     AccessDenied whose message contains "expired" or "denied": TransferFailure::kURLExpired
//                              caused by "[<status>] S3 error", not fatal;
//     otherwise                "[<status> <Code>] S3 error. <Message>", not fatal for
//                              retryableCodes, fatal for every other code.
// XML is read without DTDs or entity expansion beyond the five predefined entities.
Result<void> CheckS3ResponseError(int statusCode, std::string_view body);

}  // namespace tandrel::transfer

template <>
struct std::is_error_code_enum<tandrel::transfer::StorageFailure> : std::true_type {};
