// State names and JSON, the statistics and the job summary, the rate estimator and the coded
// errors.
#include <gtest/gtest.h>

#include <thread>

#include "engine/transfer/errors.h"
#include "engine/transfer/file.h"
#include "engine/transfer/part_failure.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/statistic.h"
#include "testing/transfer_job.h"
#include "engine/transfer/transfer_rate.h"

namespace tandrel::transfer {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Values 1 to 9 have names and round-trip through JSON as quoted strings; 0 and out-of-range
// values print "Unknown state".
TEST(StateTest, NamesAndJson) {
  struct Case {
    int value;
    const char* name;
  } cases[] = {{0, "Unknown state"}, {1, "pending"},        {2, "started"},       {3, "uploading"},
               {4, "downloading"},   {5, "parts-complete"}, {6, "complete"},      {7, "verified"},
               {8, "error"},         {9, "canceled"},       {10, "Unknown state"}};
  for (const auto& c : cases) {
    State s = static_cast<State>(c.value);
    EXPECT_EQ(ToString(s), c.name) << c.value;
    // Only named values are encoded, so 0 and 10 stop after the text check.
    if (c.value < 1 || c.value > 9) continue;
    std::string text = json::Encode(s);
    EXPECT_EQ(text, std::string("\"") + c.name + "\"");
    State back{};
    EXPECT_TRUE(json::Decode(text, back)) << "decoding succeeds";
    EXPECT_EQ(back, s);
  }
  // Anything but a known name leaves the value and is no error.
  for (const char* input : {"3", "\"Pending\"", "\"nope\"", "null", "{}"}) {
    State s = State::Verified;
    // A number, null, an object or an unknown name decodes without error and leaves s at Verified;
    // "Pending" shows that names are case-sensitive.
    EXPECT_TRUE(json::Decode(input, s)) << input;
    EXPECT_EQ(s, State::Verified) << input;
  }
}

// Here the clock is passed as a function returning its time; the rate freezes at 100 B/s and the
// live rate reads 200 B/s after the second update.
TEST(ProgressJsonTest, FrozenRateKeepsTheValuesOfTheHandOver) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, [clock] { return clock->Now(); });
  ItemProgress p;
  p.TransferRate = rate;
  clock->Advance(1s);
  rate->Update(100, 1000);
  ItemProgress frozen = p.WithFrozenRate();
  clock->Advance(1s);
  rate->Update(300, 1000);
  EXPECT_EQ(frozen.TransferRate->BytesPerSecond(), 100);
  EXPECT_EQ(p.TransferRate->BytesPerSecond(), 200);
}

// An item whose state and bytes are set directly.
std::shared_ptr<File> ItemIn(State s, const std::string& id, int64_t bytes = 0) {
  // Size 100 and the path /dl/<id>, which a download reports as the name of an unverified item.
  auto f = NewFile(id, "job", id, "/dl/" + id, 100, TransferType::Download);
  f->SetAssetID("asset-" + id);
  // One part report gives the item its byte count.
  f->SetPartProgress(PartProgress{id + "@0", id, "job", bytes, 100, 100, {}, State::Pending});
  f->SetState(s);
  return f;
}

TEST(StatisticTest, CountsByState) {
  // Byte counts are distinct powers of two, so the sum 127 shows that every item's bytes are
  // added, whatever its state.
  std::vector<std::shared_ptr<JobItem>> items = {
      ItemIn(State::Pending, "p", 1),         ItemIn(State::Started, "s", 2),
      ItemIn(State::Uploading, "u", 4),       ItemIn(State::Downloading, "d", 8),
      ItemIn(State::PartsComplete, "pc", 16), ItemIn(State::Complete, "c", 32),
      ItemIn(State::Verified, "v", 64),       ItemIn(State::Error, "e"),
      ItemIn(State::Canceled, "x"),           ItemIn(State{}, "unset")};
  auto [bytes, s] = GetStatistics(items, TransferType::Download);
  EXPECT_EQ(bytes, 127);
  EXPECT_EQ(s.Pending, 1);
  EXPECT_EQ(s.Started, 0);
  EXPECT_EQ(s.Uploading, 2);  // parts-complete counts as uploading, downloads too
  EXPECT_EQ(s.Downloading, 1);
  EXPECT_EQ(s.Complete, 1);
  EXPECT_EQ(s.Verified, 1);
  EXPECT_EQ(s.Error, 1);
  EXPECT_EQ(s.Canceled, 1);
  // The started and unset items count only in Total: 8 items are counted by state, 10 in all.
  EXPECT_EQ(s.Total, 10);
  // Only the complete but unverified item is listed, named by its path for a download.
  EXPECT_EQ(s.Unverified, std::vector<std::string>{"/dl/c"});

  auto [_, up] = GetStatistics(items, TransferType::Upload);
  // An upload names it by its asset ID instead.
  EXPECT_EQ(up.Unverified, std::vector<std::string>{"asset-c"});
}

TEST(StatisticTest, SummaryOfADownloadJob) {
  std::vector<std::shared_ptr<JobItem>> items = {
      ItemIn(State::Verified, "a"), ItemIn(State::Verified, "b"), ItemIn(State::Error, "c")};
  auto [_, s] = GetStatistics(items, TransferType::Download);
  // Downloaded shows 2 with no complete item, so the verified items are counted there.
  EXPECT_EQ(s.PrettyPrint(TransferType::Download),
            "\n\tTotal files: 3\n\tDownloaded: 2\n\tVerified: 2\n\tUnverified: 0\n\tFailed: "
            "1\n\tCanceled: 0\n\t\n\t");
}

TEST(StatisticTest, SummaryWithFoldersAndUnverifiedUploads) {
  Statistic s;
  s.Total = 1;
  s.Complete = 1;
  s.FolderCreated = 2;
  s.TotalFolder = 3;
  s.Unverified = {"A1"};
  const std::string apiUrl = "https://api.tandrel.com";
  // With folder counts set, a Folders line is added, and each unverified upload ID goes through
  // the given function to become a link.
  EXPECT_EQ(s.PrettyPrint(TransferType::Upload,
                          [&](const std::string& id) { return apiUrl + "/player/" + id; }),
            "\n\tTotal files: 1\n\tUploaded: 1\n\tVerified: 0\n\tUnverified: 1\n\tFailed: "
            "0\n\tCanceled: 0\n\tFolders: 2 created | 3 total\n\t\n\n"
            "1 files were uploaded successfully but not verified.\n"
            "Please check any unverified files within Tandrel and reupload if necessary.\n" +
                apiUrl + "/player/A1");
  s.Unverified = {"/dl/a", "/dl/b"};
  std::string text = s.PrettyPrint(TransferType::Download);
  // Download paths are listed as they are, one per line after the notice.
  EXPECT_TRUE(
      text.ends_with("2 files were downloaded successfully but not verified.\n"
                     "Please check any unverified files within Tandrel and redownload "
                     "if necessary.\n/dl/a\n/dl/b"))
      << text;
}

TEST(TransferRateTest, UpdatesAtMostOncePerInterval) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, [clock] { return clock->Now(); });

  clock->Advance(900ms);  // sooner than the interval after creation
  rate->Update(500, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 0);

  clock->Advance(1100ms);  // 2 s after creation: 500 bytes in 2 s
  rate->Update(500, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 250);
  // Remaining time is (1000 - 500) / 250 = 2 seconds.
  EXPECT_EQ(rate->RemainingTime(), 2);

  clock->Advance(500ms);  // too soon: nothing changes, not even the reference point
  rate->Update(900, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 250);

  clock->Advance(500ms);  // 1 s after the last recomputation, 100 bytes fewer than before
  rate->Update(400, 1000);
  // A falling count leaves the rate as it was but becomes the new reference point, as the next
  // step shows.
  EXPECT_EQ(rate->BytesPerSecond(), 250);
  EXPECT_EQ(rate->RemainingTime(), 2);

  clock->Advance(1s);  // measured from the smaller count: 0 bytes moved
  rate->Update(400, 1000);
  EXPECT_EQ(rate->BytesPerSecond(), 0);
  // With no bytes moved, the remaining time reads 0.
  EXPECT_EQ(rate->RemainingTime(), 0);
}

TEST(TransferRateTest, DiscountedBytesAreLeftOutOfTheRate) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, [clock] { return clock->Now(); });
  // 6000 bytes already there join the count at once; 1000 more move in the next 2 s.
  rate->Discount(6000);
  clock->Advance(2s);
  rate->Update(7000, 10000);
  // 500 = (7000 - 6000) / 2 s; remaining time is (10000 - 7000) / 500 = 6.
  EXPECT_EQ(rate->BytesPerSecond(), 500);
  EXPECT_EQ(rate->RemainingTime(), 6);
}

TEST(TransferRateTest, InertRateNeverChangesAndEncodesAsZeros) {
  TransferRate inert;
  inert.Update(100, 200);
  EXPECT_EQ(json::Encode(inert), R"({"bytesPerSecond":0,"remainingTime":0})");
}

// Each update comes 1 s after the last and adds 1000 bytes, so a whole read sees only 0 (before
// the first) or 1000, while encoding runs at the same time.
TEST(TransferRateTest, ReadersSeeWholeValuesWhileUpdated) {
  auto clock = std::make_shared<ManualClock>();
  auto rate = TransferRate::NewTransferRateWithInterval(1s, [clock] { return clock->Now(); });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t i = 1; i <= 2000; ++i) {
      clock->Advance(1s);
      rate->Update(i * 1000, 10'000'000);
    }
    stop = true;
  });
  while (!stop) {
    auto v = rate->Get();
    ASSERT_TRUE(v.bytesPerSecond == 0 || v.bytesPerSecond == 1000) << v.bytesPerSecond;
    (void)json::Encode(rate);
  }
  writer.join();
}

// The message is "[code] text", followed by the cause's message on the next line.
TEST(ErrorRecordTest, TextAndMatchingByCode) {
  Error plain = NewError("Failed creating HTTP request.", std::nullopt, 101, true);
  EXPECT_EQ(plain.Message(), "[101] Failed creating HTTP request.");
  Error caused = NewError("Response Error.", Error("connection reset"), 102, false);
  EXPECT_EQ(caused.Message(), "[102] Response Error.\nconnection reset");

  // NewEnumeratedError puts the predefined code and text over the given cause.
  Error expired = NewEnumeratedError(URLExpiredError(), Error("[403] S3 error"));
  EXPECT_TRUE(expired.Is(URLExpiredError()));
  EXPECT_EQ(expired.Message(), "[600] The URL is expired\n[403] S3 error");
  // Wrapping leaves the predefined record without a cause.
  EXPECT_EQ(URLExpiredError().Cause(), nullptr) << "the predefined record stays unchanged";
  // Is matches by code alone: any error with code 600 matches, whatever its text.
  EXPECT_TRUE(NewError("by hand", std::nullopt, 600, true).Is(URLExpiredError()));
  // Only the outer code is compared, so a 103 wrapping a 600 does not match.
  EXPECT_FALSE(NewError("Response Error.", expired, 103, false).Is(URLExpiredError()))
      << "a cause is not matched";
  EXPECT_EQ(AssetWatermarked().Message(), "[400] This asset is watermarked");
  EXPECT_EQ(DownloadURLError().Message(), "[500] Download URL unavailable");
}

// Each failure kind maps to one of the codes 100 to 105, and the text of 100 depends on the
// direction.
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
    // Each record is built fatal here to show that the flag passes through; the transfers choose
    // fatality case by case.
    Error err = NewPartFailure(c.failure, c.type, true, Error("why"));
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(err.IsFatal());
    // PartFailureOf reads the failure kind back from the built record.
    EXPECT_EQ(PartFailureOf(err), c.failure) << c.message;
  }
  // A plain Error with the same text yields nothing, and so does a coded error outside the
  // part-failure records.
  EXPECT_EQ(PartFailureOf(Error("[100] Failed opening file.")), std::nullopt) << "never by text";
  EXPECT_EQ(PartFailureOf(AssetWatermarked()), std::nullopt);
}

}  // namespace
}  // namespace tandrel::transfer
