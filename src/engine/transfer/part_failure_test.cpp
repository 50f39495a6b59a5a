/*
 * Checks, for each failure in one chosen direction, the exact message, the fatal flag and the
 * round trip through PartFailureOf of a record built with the cause "why". It also checks that a
 * plain error with the same text is not read as a part failure, and neither is a transfer-level
 * failure.
 */
#include "engine/transfer/part_failure.h"

#include <gtest/gtest.h>

#include "engine/transfer/errors.h"

namespace tandrel::transfer {
namespace {

TEST(PartFailureTest, CodesAndTextsOnTheWire) {
  struct Case {
    PartFailure failure;
    TransferType type;
    std::string message;  // the record's text with the cause "why"
  } cases[] = {
      {PartFailure::kLocalFile, TransferType::Upload, "[100] Failed opening file.\nwhy"},
      {PartFailure::kLocalFile, TransferType::Download, "[100] Failed creating file.\nwhy"},
      {PartFailure::kRequest, TransferType::Download, "[101] Failed creating HTTP request.\nwhy"},
      {PartFailure::kNoResponse, TransferType::Upload, "[102] Response Error.\nwhy"},
      {PartFailure::kStorageError, TransferType::Download, "[103] Response Error.\nwhy"},
      {PartFailure::kCopy, TransferType::Download,
       "[104] Failed copying data from response to file.\nwhy"},
      {PartFailure::kValidation, TransferType::Download, "[105] Failed file-part validation.\nwhy"},
  };
  for (const auto& c : cases) {
    // Fatal is passed as true so that IsFatal proves the flag is carried into the record.
    Error err = NewPartFailure(c.failure, c.type, true, Error("why"));
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(err.IsFatal());
    EXPECT_EQ(PartFailureOf(err), c.failure) << c.message;
  }
  // A look-alike message yields nothing; only the coded record counts.
  EXPECT_EQ(PartFailureOf(Error("[100] Failed opening file.")), std::nullopt) << "never by text";
  EXPECT_EQ(PartFailureOf(NewTransferFailure(TransferFailure::kAssetWatermarked)), std::nullopt);
}

}  // namespace
}  // namespace tandrel::transfer
