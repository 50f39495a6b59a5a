/*
 * Maps each transfer failure to its description through one table, kTexts. Both the text lookup
 * and the code match read it, so a failure without a row here gets no text and is never
 * recognised. NewTransferFailure builds the non-fatal coded record from the code and its text.
 */
#include "engine/transfer/errors.h"

#include <string>
#include <utility>

namespace tandrel::transfer {

namespace {

struct FailureText {
  TransferFailure failure;
  std::string_view text;
};

constexpr FailureText kTexts[] = {
    {TransferFailure::kAssetWatermarked, "This asset is watermarked"},
    {TransferFailure::kDownloadURL, "Download URL unavailable"},
    {TransferFailure::kURLExpired, "The URL is expired"},
};

}  // namespace

// A linear scan of the rows. A failure with no row gets an empty view.
std::string_view TransferFailureText(TransferFailure failure) {
  for (const auto& t : kTexts) {
    if (t.failure == failure) return t.text;
  }
  return {};
}

Error NewTransferFailure(TransferFailure failure, std::optional<Error> cause) {
  return Error::Coded(static_cast<int>(failure), std::string(TransferFailureText(failure)), false,
                      std::move(cause));
}

// Matches only the record's own code, so a transfer failure held as another record's cause is not
// found.
std::optional<TransferFailure> TransferFailureOf(const Error& err) {
  return CodedFailureOf(err, kTexts);
}

}  // namespace tandrel::transfer
