/*
 * Checks the error records: a plain error encodes as {}, a coded one keeps its fields in fixed
 * order with a plain cause as {}, and a coded cause nests with "Err" null.
 */
#include "protocol/answers.h"

#include <gtest/gtest.h>

namespace tandrel::protocol {
namespace {

TEST(DownloadResponse, ErrorsAsRecords) {
  EXPECT_EQ(ErrorJSON(Error("plain")), "{}");
  Error coded = Error::Coded(400, "This asset is watermarked", false, Error("why"));
  EXPECT_EQ(ErrorJSON(coded),
            R"({"Desc":"This asset is watermarked","Err":{},"Code":400,"IsFatal":false})");
  EXPECT_EQ(
      ErrorJSON(Error::Coded(500, "x", true, Error::Coded(100, "y", false))),
      R"({"Desc":"x","Err":{"Desc":"y","Err":null,"Code":100,"IsFatal":false},"Code":500,"IsFatal":true})");
}

}  // namespace
}  // namespace tandrel::protocol
