// File state machine, part reports and completion, the context watcher, and part retry timing.
#include "engine/transfer/file.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/task.h"
#include "engine/transfer/file_part.h"
#include "testing/transfer_job.h"

namespace tandrel::transfer {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::FastTiming;

// A file joined to a job's context, plus that job's cancel function, so a test can end the job.
struct JoinedFile {
  std::shared_ptr<File> file;
  CancelFunc cancelJob;
};

// The default id F matches the file ID that report() writes.
JoinedFile joined(const TimingPtr& timing = DefaultTiming(), const std::string& id = "F") {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto f = NewFile(id, "job", "a.mov", "/dl/a.mov", 300, TransferType::Download);
  f->SetContext(ctx, timing);
  return {f, cancel};
}

// A report for `part` of file F in job, with `bytes` and state `s`. The other fields are fixed.
PartProgress report(const std::string& part, State s, int64_t bytes = 0) {
  return PartProgress{part, "F", "job", bytes, 100, 300, {}, s};
}

// Without SetContext the file has no context, so it counts as both complete and canceled.
TEST(FileTest, NewFileWithoutAJobIsPendingAndCountsAsEnded) {
  auto f = NewFile("F", "job", "a.mov", "/dl/a.mov", 300, TransferType::Download);
  EXPECT_EQ(f->GetState(), State::Pending);
  EXPECT_EQ(f->Progress().Bytes, 0);
  EXPECT_TRUE(f->IsComplete());
  EXPECT_TRUE(f->IsCanceled());
  // Its parts would be transferred outside any job: they are made canceled.
  EXPECT_TRUE(NewFilePart(*f, "u", {0, 100}, 0)->IsCanceled());
}

TEST(FileTest, PartReportsOnlyMoveTheStateForwardBelowComplete) {
  auto [f, cancel] = joined();
  f->SetPartProgress(report("F@0", State::Started, 10));
  f->SetPartProgress(report("F@1", State::Downloading, 20));
  f->SetPartProgress(report("F@2", State::Started, 30));
  EXPECT_EQ(f->GetState(), State::Downloading);
  f->SetPartProgress(report("F@0", State::Complete, 100));
  // A complete report does not finish the file. Only SetPartCompleted on the last part does.
  EXPECT_EQ(f->GetState(), State::Downloading);
  FileProgress p = f->Progress();
  // F@0's 10 bytes were replaced by 100, giving 100 + 20 + 30.
  EXPECT_EQ(p.Bytes, 150) << "the latest report of each part counts";
  EXPECT_EQ(p.TotalBytes, 300);
}

TEST(FileTest, LastCompletedPartMakesTheFilePartsComplete) {
  auto clock = std::make_shared<ManualClock>();
  auto [f, cancel] = joined(FastTiming(clock));
  // Three reports fix the part count at three, so the third SetPartCompleted is the last.
  for (const char* id : {"F@0", "F@1", "F@2"}) f->SetPartProgress(report(id, State::Pending));
  f->SetPartProgress(report("F@0", State::Downloading, 5));
  f->SetPartCompleted();
  f->SetPartCompleted();
  EXPECT_EQ(f->GetState(), State::Downloading);
  EXPECT_EQ(f->PartsCompletedAt(), Clock::time_point{});
  // Advancing the clock lets the stamp be told apart from the zero time point.
  clock->Advance(3s);
  f->SetPartCompleted();
  EXPECT_EQ(f->GetState(), State::PartsComplete);
  EXPECT_TRUE(f->IsPartsComplete());
  EXPECT_EQ(f->PartsCompletedAt(), clock->Now());

  f->OnFailure();
  f->Reset();
  EXPECT_EQ(f->GetState(), State::Pending);
  EXPECT_EQ(f->Progress().Bytes, 0);
  EXPECT_EQ(f->PartsCompletedAt(), Clock::time_point{});
  EXPECT_EQ(f->Failures(), 1) << "failures survive a reset";
  EXPECT_FALSE(f->IsCanceled()) << "the context survives a reset";
}

TEST(FileTest, EndedContextCancelsOnlyUnfinishedFiles) {
  struct Case {
    State before;
    State after;
  } cases[] = {{State::Pending, State::Canceled},       {State::Downloading, State::Canceled},
               {State::PartsComplete, State::Canceled}, {State::Complete, State::Complete},
               {State::Verified, State::Verified},      {State::Error, State::Error}};
  for (const auto& c : cases) {
    auto [f, cancelJob] = joined();
    f->SetState(c.before);
    cancelJob();
    EXPECT_EQ(f->GetState(), c.after) << ToString(c.before);
    // True either way: from the finished state or from the ended context.
    EXPECT_TRUE(f->IsComplete());
  }
}

TEST(FileTest, FailedFileStaysFailedWhateverTheWatcherDoes) {
  // Repeated to vary how the job's cancel on another thread interleaves with SetFailed.
  for (int i = 0; i < 200; ++i) {
    auto [f, cancelJob] = joined();
    f->SetState(State::Downloading);
    std::thread job([cancel = cancelJob] { cancel(); });
    f->SetFailed(Error("disk full"));
    job.join();
    ASSERT_EQ(f->GetState(), State::Error);
    ASSERT_TRUE(f->IsFailed());
    ASSERT_EQ(f->Err()->Message(), "disk full");
  }
}

TEST(FileTest, WatchingManyFilesStartsNoThreads) {
  auto before = GetTaskPoolStats().threads;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<File>> files;
  for (int i = 0; i < 2000; ++i) {
    files.push_back(NewFile(std::to_string(i), "job", "n", "/p", 1, TransferType::Upload));
    files.back()->SetContext(ctx, DefaultTiming());
  }
  // Allows at most one new thread, which a waiting task per file would exceed.
  EXPECT_LE(GetTaskPoolStats().threads, before + 1);
  cancel();
  // Checked as soon as cancel returns, so each file's callback has run by then.
  for (const auto& f : files) ASSERT_EQ(f->GetState(), State::Canceled);
}

TEST(FileTest, FileRetriesUpToFiveAttempts) {
  auto f = NewFile("F", "job", "n", "/p", 1, TransferType::Upload);
  // Four failures still allow a retry. The fifth reaches kMaxFailures.
  for (int i = 0; i < 4; ++i) f->OnFailure();
  EXPECT_TRUE(f->CanRetry());
  f->OnFailure();
  EXPECT_FALSE(f->CanRetry());
}

TEST(FilePartTest, IdentityAndContextComeFromTheFile) {
  auto [f, cancelJob] = joined(DefaultTiming(), "F");
  auto part = NewFilePart(*f, "https://s3/x", {20, 10}, 3);
  EXPECT_EQ(part->ID, "F@3");
  EXPECT_EQ(part->FileID, "F");
  EXPECT_EQ(part->JobID, "job");
  EXPECT_EQ(part->Path, "/dl/a.mov");
  EXPECT_EQ(part->Range, (ByteRange{20, 10}));
  EXPECT_TRUE(part->IsReady());
  // Canceling the file ends the part through its derived context.
  f->Cancel();
  EXPECT_TRUE(part->IsCanceled());
  EXPECT_FALSE(part->IsReady());
}

TEST(FilePartTest, RetryWaitsDoubleUpToTwentySeconds) {
  auto clock = std::make_shared<ManualClock>();
  auto [f, cancelJob] = joined(FastTiming(clock));
  auto part = NewFilePart(*f, "u", {0, 1}, 0);
  // The two final 20s waits show the cap holds after 16s.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 20s, 20s}) {
    part->RetryLater();
    EXPECT_EQ(part->NextRetryTime() - clock->Now(), wait);
    // Just short of the wait the part is not ready. 1ms past it, it is, and the next wait starts
    // from that later time.
    clock->Advance(wait - 1ms);
    EXPECT_FALSE(part->IsReady());
    clock->Advance(2ms);
    EXPECT_TRUE(part->IsReady());
  }
  // Seven RetryLater calls, one per wait.
  EXPECT_EQ(part->Retries(), 7);
}

TEST(FilePartTest, RetryLimit) {
  auto [f, cancelJob] = joined(FastTiming(std::make_shared<ManualClock>()));
  auto part = NewFilePart(*f, "u", {0, 1}, 0);
  // After 5000 retries CanRetry still holds, because it allows at most 5000. The 5001st retry ends
  // it.
  for (int i = 0; i < 5000; ++i) part->RetryLater();
  EXPECT_TRUE(part->CanRetry());
  part->RetryLater();
  EXPECT_FALSE(part->CanRetry());
}

}  // namespace
}  // namespace tandrel::transfer
