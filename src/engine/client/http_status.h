// The HTTP status of the service's answer as the typed reason of the API client's errors.
//
// An error the client makes from an answer (403, another 4xx, 501, a 5xx or 429 it gave up on,
// an answer too large) carries the answer's status as its reason, so callers decide by status and
// never by the error's text. Errors without an answer (transport failures, an ended context) carry
// their own layer's reason instead.
#pragma once

#include <system_error>

#include "common/error.h"

namespace tandrel::client {

// The reason that names HTTP status `status`.
std::error_code HttpStatusReason(int status);

// The status of the answer `err` was made from; 0 when it came from no answer.
int HttpStatusOf(const Error& err);

// True for an answer that waiting cannot change: a 4xx other than 408 (the request timed out)
// and 429 (the rate limit).
bool IsPermanentStatus(int status);

}  // namespace tandrel::client
