/*
 * Checks that each transfer failure's record prints as "[code] text", followed by its cause on the
 * next line. It also checks that the record is not fatal and that TransferFailureOf finds it
 * again. Matching goes by the code alone: it ignores the fatal flag and the text, never looks into
 * a cause and never parses a plain message.
 */
#include "engine/transfer/errors.h"

#include "engine/transfer/part_failure.h"

#include <gtest/gtest.h>

namespace tandrel::transfer {
namespace {

TEST(TransferFailureTest, CodesAndTextsOnTheWire) {
  struct Case {
    TransferFailure failure;
    std::string message;  // the record's text with the cause "why"
  } cases[] = {
      {TransferFailure::kAssetWatermarked, "[400] This asset is watermarked\nwhy"},
      {TransferFailure::kDownloadURL, "[500] Download URL unavailable\nwhy"},
      {TransferFailure::kURLExpired, "[600] The URL is expired\nwhy"},
  };
  for (const auto& c : cases) {
    Error err = NewTransferFailure(c.failure, Error("why"));
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_FALSE(err.IsFatal());
    EXPECT_EQ(TransferFailureOf(err), c.failure) << c.message;
  }
  // Without a cause the message has no second line.
  EXPECT_EQ(NewTransferFailure(TransferFailure::kURLExpired).Message(), "[600] The URL is expired");
  // A record made by hand with code 600, other text and the fatal flag set still matches
  // kURLExpired.
  EXPECT_EQ(TransferFailureOf(Error::Coded(600, "by hand", true)), TransferFailure::kURLExpired)
      << "matched by code";
  // The outer code is the part failure's, so the transfer failure inside it as the cause is not
  // matched.
  Error wrapped = NewPartFailure(PartFailure::kStorageError, TransferType::Download, false,
                                 NewTransferFailure(TransferFailure::kURLExpired));
  EXPECT_EQ(TransferFailureOf(wrapped), std::nullopt) << "a cause is not matched";
  EXPECT_EQ(TransferFailureOf(Error("[600] The URL is expired")), std::nullopt) << "never by text";
}

}  // namespace
}  // namespace tandrel::transfer
