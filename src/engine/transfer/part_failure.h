// PartFailure: why a part transfer failed, the codes of the error records that part transfers
// report (100 to 105), and the one table of their descriptions.
//
// The job reads a failure's fatal flag and cause; the host and the job log see the code and the
// description. Code 100 reads differently per direction ("Failed opening file." for an upload's
// source, "Failed creating file." for a download's target); the other texts are shared.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "engine/transfer/state.h"

namespace tandrel::transfer {

enum class PartFailure : int {
  kLocalFile = 100,     // the local file could not be opened, created or read; fatal
  kRequest = 101,       // the request could not be built; fatal
  kNoResponse = 102,    // no answer: network, time-outs, an ended context; not fatal
  kStorageError = 103,  // the storage answered with an error; fatal as the answer says
  kCopy = 104,          // the body broke off or stalled (not fatal), or the local file refused
                        // a write (fatal)
  kValidation = 105,    // more or fewer bytes than announced; not fatal
};

// The description of `failure` in a transfer of `type`.
std::string_view PartFailureText(PartFailure failure, TransferType type);

// The coded record a part transfer of `type` reports for `failure`.
Error NewPartFailure(PartFailure failure, TransferType type, bool fatal, Error cause);

// The part failure that `err` records, if it is one.
std::optional<PartFailure> PartFailureOf(const Error& err);

}  // namespace tandrel::transfer
