#include "engine/transfer/errors.h"

namespace tandrel::transfer {

const Error& AssetWatermarked() {
  static const Error e = Error::Coded(400, "This asset is watermarked", false);
  return e;
}

const Error& DownloadURLError() {
  static const Error e = Error::Coded(500, "Download URL unavailable", false);
  return e;
}

const Error& URLExpiredError() {
  static const Error e = Error::Coded(600, "The URL is expired", false);
  return e;
}

Error NewError(std::string desc, std::optional<Error> cause, int code, bool isFatal) {
  return Error::Coded(code, std::move(desc), isFatal, std::move(cause));
}

Error NewEnumeratedError(const Error& predefined, std::optional<Error> cause) {
  return predefined.WithCause(std::move(cause));
}

}  // namespace tandrel::transfer
