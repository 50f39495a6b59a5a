#include "bridge/queue_handlers.h"

#include <gtest/gtest.h>

#include "bridge/preference_ops.h"
#include "testing/transfer_job.h"

namespace tandrel::bridge {
namespace {

using transfer::TransferType;
using ManagerPtr = std::shared_ptr<transfer::Manager>;

class QueueHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfer::ManagerOptions options;
    options.triggerPeriod = Duration::zero();
    download_ = transfer::NewManager(16, TransferType::Download, options);
    upload_ = transfer::NewManager(8, TransferType::Upload, options);
    for (const char* id : {"a", "b", "c"}) AddJob(download_, id);
    for (const char* id : {"u1", "u2"}) AddJob(upload_, id);
    engine_ = NewEngineControl(
        EngineParts{.download = download_, .upload = upload_, .conflict = conflict_});
  }

  void AddJob(const ManagerPtr& m, const std::string& id) {
    m->CreateJob(Context::Background(), id,
                 [m](const ContextPtr& parent, const std::string& jobID) {
                   return transfer::testing::NewPlainJob(parent, jobID, m->Type);
                 });
  }

  static json::RawJson Raw(std::string text) { return json::RawJson{std::move(text)}; }

  ManagerPtr download_, upload_;
  std::shared_ptr<download::ConflictRule> conflict_ = std::make_shared<download::ConflictRule>();
  std::shared_ptr<EngineControl> engine_;
};

TEST_F(QueueHandlersTest, ReorderChoosesTheManagerAndPrefersTheNextJob) {
  OnJobReorder(*engine_, Raw(R"({"jobId":"c","nextJobId":"a","prevJobId":"b"})"));
  EXPECT_EQ(download_->JobOrder(), "0 c\n1 a\n2 b\n");
  OnJobReorder(*engine_, Raw(R"({"jobId":"c","prevJobId":"b"})"));
  EXPECT_EQ(download_->JobOrder(), "0 a\n1 b\n2 c\n");
  // "Upload" is not "upload": the download manager is chosen, which does not hold u1.
  OnJobReorder(*engine_, Raw(R"({"jobId":"u2","nextJobId":"u1","transferType":"Upload"})"));
  EXPECT_EQ(upload_->JobOrder(), "0 u1\n1 u2\n");
  OnJobReorder(*engine_, Raw(R"({"jobId":"u2","nextJobId":"u1","transferType":"upload"})"));
  EXPECT_EQ(upload_->JobOrder(), "0 u2\n1 u1\n");

  ::testing::internal::CaptureStdout();
  OnJobReorder(*engine_, Raw(R"({"nextJobId":"a"})"));
  OnJobReorder(*engine_, Raw(R"({"jobId":5})"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find('\n')), "Missing jobID, can not reorder job priority");
  EXPECT_EQ(out.substr(out.find('\n') + 1).rfind("OnJobReorder ", 0), 0u) << out;
}

TEST_F(QueueHandlersTest, CancelSkipsUnknownJobsAndReportsUnreadablePayloads) {
  OnCancelJobs(*engine_, TransferType::Download, Raw(R"(["x","b"])"));
  EXPECT_EQ(download_->GetJobByID("b"), nullptr);
  EXPECT_EQ(download_->JobOrder(), "0 a\n1 c\n");
  ::testing::internal::CaptureStdout();
  OnCancelJobs(*engine_, TransferType::Download, Raw(R"({"jobId":"a"})"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("OnCancelJobs ", 0), 0u);
  EXPECT_NE(download_->GetJobByID("a"), nullptr);
}

TEST_F(QueueHandlersTest, BandwidthAndConflictSetting) {
  OnThrottle(*engine_, Raw(R"({"throttle-upload":true,"upload-bandwidth":2})"));
  EXPECT_EQ(upload_->ThrottlePool()->Bandwidth(), 250000);
  OnThrottle(*engine_, Raw(R"({"throttle-download":true,"download-bandwidth":8})"));
  EXPECT_EQ(download_->ThrottlePool()->Bandwidth(), 1000000);
  EXPECT_EQ(upload_->ThrottlePool()->Bandwidth(), httputils::kUnlimited);
  OnThrottle(*engine_, Raw(R"({"throttle-download":"yes"})"));  // ignored
  EXPECT_EQ(download_->ThrottlePool()->Bandwidth(), 1000000);

  download::ConflictRule& conflict = *conflict_;
  OnConflictSettingChange(*engine_, Raw(R"("overwrite")"));
  EXPECT_EQ(conflict.Get(), "overwrite");
  OnConflictSettingChange(*engine_, Raw("5"));
  EXPECT_EQ(conflict.Get(), "overwrite");

  // A start-up without a conflict rule stores the empty rule.
  SetConflictRule(conflict, protocol::Preferences{});
  EXPECT_EQ(conflict.Get(), "");
}

}  // namespace
}  // namespace tandrel::bridge
