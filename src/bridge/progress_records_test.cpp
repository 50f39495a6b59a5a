// The progress records as the host reads them: member order, the members left out when empty,
// the counters of a job, the rate.
#include "bridge/progress_records.h"

#include <gtest/gtest.h>

namespace tandrel::bridge {
namespace {

using namespace std::chrono_literals;
// Some members are assigned strings, not literals: GCC 12 takes a literal assigned to a fresh
// member for an overlapping copy (-Wrestrict).
using namespace std::string_literals;
using transfer::ItemProgress;
using transfer::JobProgress;
using transfer::State;
using transfer::TransferRate;
using transfer::TransferType;

TEST(ProgressRecordTest, ItemProgressOmitsEmptyMembersButNotTheRate) {
  ItemProgressRecord r;
  ItemProgress& p = r.Progress;
  p.JobID = "j";
  p.AssetID = "a"s;
  p.Timestamp = SystemTime(std::chrono::seconds(1700000000) + 500ms);
  p.TransferType = TransferType::Download;
  p.Path = "/x/a.mov";
  p.State = State::Downloading;
  std::string stamp = FormatRFC3339Local(p.Timestamp);
  EXPECT_EQ(json::Encode(r),
            R"({"jobId":"j","assetId":"a","bytes":0,"timestamp":")" + stamp +
                R"(","transferType":"download","isFolder":false,"path":"/x/a.mov",)"
                R"("state":"downloading","transferRate":null})");

  p.RetryCount = 2;
  p.Size = 10;
  p.MimeType = "video/mp4";
  p.Extension = "mp4";
  p.TransferRate = TransferRate::Frozen({7, 3});
  EXPECT_EQ(json::Encode(r),
            R"({"jobId":"j","assetId":"a","bytes":0,"timestamp":")" + stamp +
                R"(","transferType":"download","isFolder":false,"path":"/x/a.mov",)"
                R"("retryCount":2,"size":10,"state":"downloading",)"
                R"("mimeType":"video/mp4","extension":"mp4",)"
                R"("transferRate":{"bytesPerSecond":7,"remainingTime":3}})");

  ItemProgressRecord decoded;
  ASSERT_TRUE(json::Decode(json::Encode(r), decoded));
  EXPECT_EQ(json::Encode(decoded), json::Encode(r));
}

TEST(ProgressRecordTest, JobProgressAndStatisticMembers) {
  JobProgressRecord r;
  JobProgress& p = r.Progress;
  p.ID = "j";
  p.Name = "n"s;
  p.Statistic.Started = 4;                // never written
  p.Statistic.Unverified = {"/a", "/b"};  // never written
  p.Statistic.Verified = 2;
  p.Timestamp = SystemTime(std::chrono::seconds(1700000000));
  std::string stamp = FormatRFC3339Local(p.Timestamp);
  EXPECT_EQ(json::Encode(r),
            R"({"jobId":"j","jobName":"n","bytes":0,"totalBytes":0,"isCanceled":false,)"
            R"("isPaused":false,"isComplete":false,"stats":{"pending":0,"downloading":0,)"
            R"("uploading":0,"complete":0,"folderCreated":0,"verified":2,"error":0,)"
            R"("canceled":0,"total":0,"totalFolder":0},"timestamp":")" +
                stamp + R"(","transferType":"upload","transferRate":null})");
}

}  // namespace
}  // namespace tandrel::bridge
