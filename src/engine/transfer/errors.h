// TransferFailure: the coded errors a transfer reports about an asset or its URL, and the one
// table of their descriptions.
//
// Coded records are common/error.h's Error (code, description, fatal flag, optional cause); they
// match by code alone, so code that decides asks TransferFailureOf, never the text. Part transfers
// have codes of their own (part_failure.h, 100 to 105).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tandrel::transfer {

enum class TransferFailure : int {
  kAssetWatermarked = 400,  // "This asset is watermarked": the original is withheld
  kDownloadURL = 500,       // "Download URL unavailable"
  kURLExpired = 600,        // "The URL is expired"
};

// The description of `failure`.
std::string_view TransferFailureText(TransferFailure failure);

// The coded record of `failure` with `cause`; none of them is fatal.
Error NewTransferFailure(TransferFailure failure, std::optional<Error> cause = {});

// The transfer failure that `err` records, if it is one.
std::optional<TransferFailure> TransferFailureOf(const Error& err);

// The failure of a coded-record table (entries with a `failure` enum member) whose code `err`
// carries; nothing for a plain error or another code.
template <class Entry, size_t N>
auto CodedFailureOf(const Error& err, const Entry (&table)[N])
    -> std::optional<decltype(Entry::failure)> {
  if (!err.IsCoded()) return std::nullopt;
  for (const Entry& e : table) {
    if (static_cast<int>(e.failure) == err.Code()) return e.failure;
  }
  return std::nullopt;
}

}  // namespace tandrel::transfer
