#include "engine/transfer/errors.h"

#include <gtest/gtest.h>

namespace tandrel::transfer {
namespace {

TEST(ErrorRecordTest, TextAndMatchingByCode) {
  Error plain = NewError("Failed creating HTTP request.", std::nullopt, 101, true);
  EXPECT_EQ(plain.Message(), "[101] Failed creating HTTP request.");
  Error caused = NewError("Response Error.", Error("connection reset"), 102, false);
  EXPECT_EQ(caused.Message(), "[102] Response Error.\nconnection reset");

  Error expired = NewEnumeratedError(URLExpiredError(), Error("[403] S3 error"));
  EXPECT_TRUE(expired.Is(URLExpiredError()));
  EXPECT_EQ(expired.Message(), "[600] The URL is expired\n[403] S3 error");
  EXPECT_EQ(URLExpiredError().Cause(), nullptr) << "the predefined record stays unchanged";
  EXPECT_TRUE(NewError("by hand", std::nullopt, 600, true).Is(URLExpiredError()));
  EXPECT_FALSE(NewError("Response Error.", expired, 103, false).Is(URLExpiredError()))
      << "a cause is not matched";
  EXPECT_EQ(AssetWatermarked().Message(), "[400] This asset is watermarked");
  EXPECT_EQ(DownloadURLError().Message(), "[500] Download URL unavailable");
}

}  // namespace
}  // namespace tandrel::transfer
