/*
 * Maps each part failure to its upload and download description, builds the coded error record a
 * part transfer reports, and reads a failure back from such a record, all through the one table
 * kTexts.
 */
#include "engine/transfer/part_failure.h"

#include <utility>

#include "engine/transfer/errors.h"

namespace tandrel::transfer {

namespace {

struct FailureText {
  PartFailure failure;
  std::string_view upload;
  std::string_view download;
};

// One row per PartFailure value; kNoResponse and kStorageError share a text, so only the code
// tells them apart.
constexpr FailureText kTexts[] = {
    {PartFailure::kLocalFile, "Failed opening file.", "Failed creating file."},
    {PartFailure::kRequest, "Failed creating HTTP request.", "Failed creating HTTP request."},
    {PartFailure::kNoResponse, "Response Error.", "Response Error."},
    {PartFailure::kStorageError, "Response Error.", "Response Error."},
    {PartFailure::kCopy, "Failed copying data from response to file.",
     "Failed copying data from response to file."},
    {PartFailure::kValidation, "Failed file-part validation.", "Failed file-part validation."},
};

}  // namespace

std::string_view PartFailureText(PartFailure failure, TransferType type) {
  for (const auto& t : kTexts) {
    if (t.failure == failure) return type == TransferType::Upload ? t.upload : t.download;
  }
  // A value with no row gets an empty description.
  return {};
}

Error NewPartFailure(PartFailure failure, TransferType type, bool fatal, Error cause) {
  return Error::Coded(static_cast<int>(failure), std::string(PartFailureText(failure, type)), fatal,
                      std::move(cause));
}

std::optional<PartFailure> PartFailureOf(const Error& err) { return CodedFailureOf(err, kTexts); }

}  // namespace tandrel::transfer
