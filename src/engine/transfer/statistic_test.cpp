/*
 * Tests the state counters and the job-log summary built from job items. The items are real files
 * whose state and reported bytes are set directly, so each test can place items in any state
 * without moving data.
 */
#include "engine/transfer/statistic.h"

#include <gtest/gtest.h>

#include "engine/transfer/file.h"
#include "engine/transfer/progress.h"

namespace tandrel::transfer {
namespace {

// An item whose state and bytes are set directly.
std::shared_ptr<File> ItemIn(State s, const std::string& id, int64_t bytes = 0) {
  // Item "c" gets path "/dl/c" and asset ID "asset-c", the two forms an Unverified entry can take.
  auto f = NewFile(id, "job", id, "/dl/" + id, 100, TransferType::Download);
  f->SetAssetID("asset-" + id);
  f->SetPartProgress(PartProgress{id + "@0", id, "job", bytes, 100, 100, {}, State::Pending});
  f->SetState(s);
  return f;
}

TEST(StatisticTest, CountsByState) {
  std::vector<std::shared_ptr<JobItem>> items = {
      ItemIn(State::Pending, "p", 1),         ItemIn(State::Started, "s", 2),
      ItemIn(State::Uploading, "u", 4),       ItemIn(State::Downloading, "d", 8),
      ItemIn(State::PartsComplete, "pc", 16), ItemIn(State::Complete, "c", 32),
      ItemIn(State::Verified, "v", 64),       ItemIn(State::Error, "e"),
      ItemIn(State::Canceled, "x"),           ItemIn(State{}, "unset")};
  auto [bytes, s] = GetStatistics(items, TransferType::Download);
  // 127 is 1 + 2 + 4 + ... + 64. Each byte count is a distinct power of two, so a missed or
  // doubled item would change the sum.
  EXPECT_EQ(bytes, 127);
  EXPECT_EQ(s.Pending, 1);
  EXPECT_EQ(s.Started, 0);
  EXPECT_EQ(s.Uploading, 2);  // parts-complete counts as uploading, downloads too
  EXPECT_EQ(s.Downloading, 1);
  EXPECT_EQ(s.Complete, 1);
  EXPECT_EQ(s.Verified, 1);
  EXPECT_EQ(s.Error, 1);
  EXPECT_EQ(s.Canceled, 1);
  // Total counts all ten items, including Started and the unset State{} that no state counter
  // sees.
  EXPECT_EQ(s.Total, 10);
  EXPECT_EQ(s.Unverified, std::vector<std::string>{"/dl/c"});

  auto [_, up] = GetStatistics(items, TransferType::Upload);
  // The same items, counted as an upload, list the asset ID instead of the path.
  EXPECT_EQ(up.Unverified, std::vector<std::string>{"asset-c"});
}

TEST(StatisticTest, SummaryOfADownloadJob) {
  std::vector<std::shared_ptr<JobItem>> items = {
      ItemIn(State::Verified, "a"), ItemIn(State::Verified, "b"), ItemIn(State::Error, "c")};
  auto [_, s] = GetStatistics(items, TransferType::Download);
  // Two files are verified and one failed. Downloaded counts both verified files, and with no
  // folders the last line is empty. With nothing unverified, the summary ends there.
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
  // The folders line appears because FolderCreated is positive, and the name function turns each
  // unverified asset ID into a URL.
  EXPECT_EQ(s.PrettyPrint(TransferType::Upload,
                          [&](const std::string& id) { return apiUrl + "/player/" + id; }),
            "\n\tTotal files: 1\n\tUploaded: 1\n\tVerified: 0\n\tUnverified: 1\n\tFailed: "
            "0\n\tCanceled: 0\n\tFolders: 2 created | 3 total\n\t\n\n"
            "1 files were uploaded successfully but not verified.\n"
            "Please check any unverified files within Tandrel and reupload if necessary.\n" +
                apiUrl + "/player/A1");
  s.Unverified = {"/dl/a", "/dl/b"};
  std::string text = s.PrettyPrint(TransferType::Download);
  EXPECT_TRUE(
      text.ends_with("2 files were downloaded successfully but not verified.\n"
                     "Please check any unverified files within Tandrel and redownload "
                     "if necessary.\n/dl/a\n/dl/b"))
      << text;
}

}  // namespace
}  // namespace tandrel::transfer
