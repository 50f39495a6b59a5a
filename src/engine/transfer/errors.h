// The engine's predefined coded errors.
//
// Coded records are common/error.h's Error (code, description, fatal flag, optional cause); they
// match by code alone. The records below are never modified: code that uses one makes a copy with
// its own cause (NewEnumeratedError). Part transfers use the codes 100 to 105.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tandrel::transfer {

// "This asset is watermarked", 400, not fatal.
const Error& AssetWatermarked();
// "Download URL unavailable", 500, not fatal.
const Error& DownloadURLError();
// "The URL is expired", 600, not fatal.
const Error& URLExpiredError();

// A coded record from its four fields.
Error NewError(std::string desc, std::optional<Error> cause, int code, bool isFatal);
// A copy of a predefined record with the given cause.
Error NewEnumeratedError(const Error& predefined, std::optional<Error> cause);

}  // namespace tandrel::transfer
