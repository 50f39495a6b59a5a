// The job: part selection, part and file failures, verification retries, completion, pause,
// debounced progress, cancel and abort, and the hand-over of progress to a slow consumer.
#include "engine/transfer/job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "common/format.h"
#include "common/task.h"
#include "engine/logger/log_manager.h"
#include "testing/part_transfer_fixture.h"
#include "testing/parts_job.h"
#include "testing/read_file.h"
#include "testing/transfer_job.h"

namespace tandrel::transfer {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManualClock;
using testing::RecordingConsumer;
namespace fs = std::filesystem;

// Counts matches that may overlap, since each search restarts one character past the last match:
// count("aaa", "aa") is 2.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A download file whose expired URLs are renewed, or not, by the test's driver. As the real one,
// it asks for a new URL once for all parts that expired with the same URL.
class RenewingFile : public File {
 public:
  using File::File;
  // The first call seeds the file's URL with the one MakeParts gives its parts. A part holding
  // that URL counts one renewal and moves the URL to kRenewed; a later part of the same expiry
  // already differs from it and only adopts kRenewed. On a set failure the URL is not moved, so
  // each later call counts and fails again.
  Result<void> RenewPartURL(FilePart& part) {
    std::lock_guard lock(mu_);
    if (current_.empty()) current_ = "https://s3/" + ID();
    if (part.URL == current_) {
      ++renewals;
      if (failure) return tandrel::Fail(*failure);
      current_ = kRenewed;
    }
    part.URL = current_;
    part.HasExpiredURL = false;
    return {};
  }
  // The failure stays set: every later renewal of a part still holding the old URL fails.
  void Fail(Error err) {
    std::lock_guard lock(mu_);
    failure = std::move(err);
  }
  static constexpr const char* kRenewed = "https://renewed";
  // Atomic because tests read it without mu_ while the job's tasks renew.
  std::atomic<int> renewals = 0;

 private:
  std::mutex mu_;
  std::optional<Error> failure;  // guarded by mu_
  std::string current_;          // the file's URL; guarded by mu_
};

// The plain driver, preparing parts through their RenewingFile and removing a file's local copy
// before it is transferred again, as downloads do.
class TestDriver : public testing::PlainDriver {
 public:
  TestDriver() : PlainDriver(PrepareThroughFile) {}
  // A missing file is no error for fs::remove, so a retry before anything was written goes on.
  void PrepareRetry(Job&, File& file) override { fs::remove(file.Path()); }

 private:
  static Result<void> PrepareThroughFile(Job& job, FilePart& part);
};

// Prepares a part through its RenewingFile; other parts go as they are.
Result<void> TestDriver::PrepareThroughFile(Job& job, FilePart& part) {
  // A plain File, or an ID the job no longer has, casts to null and its part is prepared as it is.
  auto file = std::dynamic_pointer_cast<RenewingFile>(job.ItemByID(part.FileID));
  return file ? file->RenewPartURL(part) : Result<void>();
}

class JobTest : public ::testing::Test {
 protected:
  // The test name makes the job ID, the log name and, with the process ID, the directory unique,
  // so tests and parallel runs never share a log. The parent context is cancelable so a test can
  // end the job from outside, and the manual clock drives every retry wait and debounce.
  void SetUp() override {
    jobID = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = fs::temp_directory_path() / ("tandrel-job-" + jobID + "-" + std::to_string(getpid()));
    ASSERT_TRUE(logger::InitWithID(jobID, dir.string(), "job.log"));
    std::tie(parent, cancelParent) = Context::WithCancel(Context::Background());
    job =
        std::make_shared<Job>(parent, jobID, TransferType::Download, std::make_shared<TestDriver>(),
                              nullptr, testing::FastTiming(clock));
    job->SetName("Job name");
    job->SetProgressConsumer(consumer);
  }
  // The logger is closed before its directory is removed.
  void TearDown() override {
    logger::Close(jobID);
    fs::remove_all(dir);
  }

  std::string log() { return tandrel::testing::ReadWholeFile(dir / "job.log"); }

  // A file of `parts` parts of 100 bytes, added to the job with its parts queued.
  template <class F = File>
  std::shared_ptr<F> AddFileTo(const std::string& id, int parts) {
    // Size is 100 bytes per part, so zero parts gives an empty item, which SuccessLogLines uses as
    // a folder. The asset ID "asset-<id>" is what the log lines show.
    auto f = std::make_shared<F>(id, jobID, id, (dir / id).string(), 100 * parts,
                                 TransferType::Download);
    f->SetAssetID("asset-" + id);
    EXPECT_TRUE(job->AddItem(f));
    job->AddFileParts(MakeParts(*f, parts));
    return f;
  }

  // Part i covers bytes i*100 to i*100+99 (three parts: 0, 100, 200), and each gets a Pending
  // progress record on the file. Also used as the maker of fresh parts for verification retries.
  static std::vector<std::shared_ptr<FilePart>> MakeParts(File& f, int parts) {
    std::vector<std::shared_ptr<FilePart>> out;
    for (int i = 0; i < parts; ++i) {
      out.push_back(NewFilePart(f, "https://s3/" + f.ID(), {i * 100, 100}, i));
      f.SetPartProgress(NewPartProgress(*out.back(), 0, 100, f.Size(), {}, State::Pending));
    }
    return out;
  }

  // "none" stands for no part ready now, either because the queue is empty or because every queued
  // part still waits for its retry time.
  std::string next() {
    auto p = job->NextFilePart();
    return p ? p->ID : "none";
  }

  std::string jobID;
  fs::path dir;
  ContextPtr parent;
  CancelFunc cancelParent;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
  std::shared_ptr<Job> job;
};

// With no items, completion still waits for the end of fetching, since more items may come.
TEST_F(JobTest, EmptyJobCompletesWhenFetchingEnds) {
  EXPECT_FALSE(job->IsComplete()) << "items may still come";
  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
  EXPECT_TRUE(job->IsCanceled()) << "completion ends the context";
  ASSERT_TRUE(consumer->WaitFor(0, 1));
  auto p = consumer->Jobs()[0];
  EXPECT_TRUE(p.IsComplete);
  EXPECT_FALSE(p.IsCanceled);
  EXPECT_EQ(p.Name, "Job name");
  std::string text = log();
  EXPECT_NE(text.find("🏁 ===== download is complete =====\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tTotal files: 0\n\tDownloaded: 0\n"), std::string::npos) << text;
}

// The first failure waits 1 s and the second 2 s. At 1001 ms F@0 is ready again and comes before
// F@3; after its second failure, 1500 ms is not enough, and at 2001 ms it comes back.
TEST_F(JobTest, ReadyPartsGoInQueueOrderAndWaitingPartsAreOvertaken) {
  AddFileTo("F", 5);
  EXPECT_EQ(next(), "F@0");
  job->SetFailedFilePart("F@0", Error("timeout"), false);  // waits 1 s, back at the front
  EXPECT_EQ(next(), "F@1");
  EXPECT_EQ(next(), "F@2");
  clock->Advance(1001ms);
  EXPECT_EQ(next(), "F@0") << "a part put back goes first once its wait is over";

  job->SetFailedFilePart("F@0", Error("timeout"), false);  // now waits 2 s
  EXPECT_EQ(next(), "F@3");
  clock->Advance(1500ms);
  EXPECT_EQ(next(), "F@4");
  EXPECT_EQ(next(), "none");
  clock->Advance(501ms);
  EXPECT_EQ(next(), "F@0");
  EXPECT_EQ(count(log(), "⚠️ Failed file part F@0. Retrying download later. timeout"), 2u);
}

// `true` marks the failure fatal: the file fails at once, its queued parts go, a late report from
// its running part is ignored, and no "Failed file part" retry line is written.
TEST_F(JobTest, FatalPartFailureFailsTheFileAndItsOtherPartsAreForgotten) {
  auto f = AddFileTo("F", 3);
  AddFileTo("G", 1);
  EXPECT_EQ(next(), "F@0");
  EXPECT_EQ(next(), "F@1");
  job->SetFailedFilePart("F@0", Error("[403] denied"), true);
  EXPECT_EQ(f->GetState(), State::Error);
  // The failed file's other running part reports later: nothing is retried.
  job->SetFailedFilePart("F@1", Error("canceled"), false);
  EXPECT_EQ(next(), "G@0") << "F@2 was dropped from the queue";
  EXPECT_EQ(next(), "none");
  std::string text = log();
  EXPECT_NE(text.find(PadRight("❌ Failed", 24) + "| ID: asset-F | " + f->Path() +
                      "\n[ERROR] [403] denied"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Failed file part"), std::string::npos) << text;
  ASSERT_TRUE(consumer->WaitFor(1, 0));
  EXPECT_EQ(consumer->Items()[0].State, State::Error);
}

// 5000 earlier retries plus this failure still fall within the limit, so the part is queued again;
// 21 s passes its wait. The next failure exceeds the limit and fails the file.
TEST_F(JobTest, PartFailureRetriesAreLimited) {
  auto f = AddFileTo("F", 1);
  auto part = job->NextFilePart();
  for (int i = 0; i < 5000; ++i) part->RetryLater();
  job->SetFailedFilePart(part->ID, Error("timeout"), false);  // retry 5001 allowed
  EXPECT_EQ(f->GetState(), State::Pending);
  clock->Advance(21s);
  ASSERT_EQ(next(), "F@0");
  job->SetFailedFilePart("F@0", Error("timeout"), false);
  EXPECT_EQ(f->GetState(), State::Error);
}

// Once the parent context ends, a failed part is not queued again even after an hour, and within
// 20 ms no job record reaches the host.
TEST_F(JobTest, CanceledJobIgnoresPartFailures) {
  AddFileTo("F", 1);
  ASSERT_EQ(next(), "F@0");
  cancelParent();
  job->SetFailedFilePart("F@0", Error("timeout"), false);
  clock->Advance(1h);
  EXPECT_EQ(next(), "none");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(consumer->Jobs().empty());
}

// Both parts expired with the same URL, so the file renews once and both take the renewed URL. The
// renewal runs on the job's own tasks, which is why the part is awaited.
TEST_F(JobTest, ExpiredURLsAreRenewedThroughTheirItem) {
  auto f = AddFileTo<RenewingFile>("F", 2);
  auto a = job->NextFilePart();
  auto b = job->NextFilePart();
  a->HasExpiredURL = b->HasExpiredURL = true;
  job->SetFailedFilePart(a->ID, Error("expired"), false);
  job->SetFailedFilePart(b->ID, Error("expired"), false);
  clock->Advance(2s);
  // Renewed on the job's own tasks, then back in the queue.
  std::shared_ptr<FilePart> again;
  ASSERT_TRUE(Eventually([&] { return (again = job->NextFilePart()) != nullptr; }));
  EXPECT_EQ(again->URL, "https://renewed");
  EXPECT_FALSE(again->HasExpiredURL);
  EXPECT_EQ(f->renewals, 1);
}

// F@0 waits for its retry while F@1 runs. Its renewal then fails, which fails F on a job task,
// forgets F@1 and leaves G@0 to be served.
TEST_F(JobTest, FailedRenewalFailsTheItemAndTheWalkGoesOn) {
  auto f = AddFileTo<RenewingFile>("F", 2);
  AddFileTo("G", 1);
  auto expired = job->NextFilePart();
  expired->HasExpiredURL = true;
  job->SetFailedFilePart(expired->ID, Error("[403] expired"), false);
  ASSERT_EQ(next(), "F@1");  // F@0 waits for its retry time
  clock->Advance(2s);
  f->Fail(Error("[404] asset gone"));
  EXPECT_EQ(next(), "G@0");
  ASSERT_TRUE(Eventually([&] { return f->GetState() == State::Error; }));
  EXPECT_EQ(f->GetState(), State::Error);
  EXPECT_EQ(job->SetFilePartComplete("F@1"), nullptr) << "F's running part was forgotten";
  EXPECT_EQ(next(), "none");
  EXPECT_NE(log().find("[ERROR] [404] asset gone"), std::string::npos) << log();
  ASSERT_TRUE(consumer->WaitFor(1, 0));
  EXPECT_EQ(consumer->Items()[0].State, State::Error);
}

// Attempts 1 to 4 remove the wrong local copy through PrepareRetry and queue fresh parts from the
// maker, leaving F Pending. The fifth attempt fails F with the verification message and keeps the
// file, and the message is logged five times: four retries and the failure.
TEST_F(JobTest, VerificationFailuresRetryTheWholeFileUpToFiveAttempts) {
  auto f = AddFileTo("F", 1);
  auto maker = [&] { return MakeParts(*f, 1); };
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_EQ(next(), "F@0") << attempt;
    job->SetFilePartComplete("F@0");
    std::ofstream(f->Path()) << "wrong bytes";
    job->OnFileVerification(f, "", maker,
                            Error("The downloaded file size mismatches: 11 | "
                                  "Expected: 100"));
    if (attempt < 5) {
      EXPECT_FALSE(fs::exists(f->Path())) << "removed before attempt " << attempt + 1;
      EXPECT_EQ(f->GetState(), State::Pending);
    }
  }
  std::string message = "⚠️ File verification failed, downloading the file again.\n" +
                        f->Path() + "\nThe downloaded file size mismatches: 11 | Expected: 100";
  EXPECT_EQ(f->GetState(), State::Error);
  EXPECT_EQ(f->Err()->Message(), message);
  EXPECT_TRUE(fs::exists(f->Path())) << "the last attempt's file is kept";
  EXPECT_EQ(next(), "none");
  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
  EXPECT_EQ(count(log(), message), 5u) << "four retries and the failure";
}

// The status column is padded to 24 characters, and a checksum adds its own column before the ID.
TEST_F(JobTest, SuccessLogLines) {
  struct Case {
    std::string checksum;
    std::string line;
  } cases[] = {
      {"", "✅ Completed             | ID: asset-A | "},
      {"0123456789abcdef",
       "✅ Completed & verified  | xxHash: 0123456789abcdef                 | ID: asset-B | "},
  };
  // Items are named 'A', 'B' in case order, which matches the asset IDs in the expected lines.
  char id = 'A';
  for (const auto& c : cases) {
    auto f = AddFileTo(std::string(1, id++), 1);
    job->SetSucceededFile(f, c.checksum);
    EXPECT_NE(log().find(c.line + f->Path() + "\n"), std::string::npos) << log();
  }
  auto folder = AddFileTo("C", 0);
  job->SetSucceededFolder(folder);
  EXPECT_NE(log().find("✅ Folder created        | ID: asset-C"), std::string::npos) << log();
}

// The duplicate ID is rejected, and the second failure and the later success of F do not count
// again, so one item ends once and the job completes.
TEST_F(JobTest, ItemsAreCountedOnceSoTheJobStillEnds) {
  auto f = AddFileTo("F", 1);
  EXPECT_FALSE(job->AddItem(NewFile("F", jobID, "F", "/other", 1, TransferType::Download)));
  job->SetFailedFile("F", Error("first"));
  job->SetFailedFile("F", Error("second"));
  job->SetSucceededFile(f, "");
  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
  ASSERT_TRUE(consumer->WaitFor(0, 1));
  EXPECT_TRUE(consumer->Jobs().back().IsComplete);
}

// Four threads take every fourth file. Indexes divisible by 3 (0, 3, …, 39) are 14 failures and
// the other 26 complete through verification. Exactly one completion record and one 🏁 line must
// come out, and only after all 40 item records and log lines.
TEST_F(JobTest, ConcurrentOutcomesCompleteTheJobOnce) {
  std::vector<std::shared_ptr<File>> files;
  for (int i = 0; i < 40; ++i) files.push_back(AddFileTo(Sprintf("F%d", i), 1));
  job->EndFileFetching();
  while (auto p = job->NextFilePart()) job->SetFilePartComplete(p->ID);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < files.size(); i += 4) {
        if (i % 3 == 0) {
          job->SetFailedFile(files[i]->ID(), Error("bad"));
        } else {
          files[i]->SetState(State::Complete);
          job->OnFileVerification(
              files[i], "", [] { return std::vector<std::shared_ptr<FilePart>>{}; }, std::nullopt);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(job->IsComplete());
  ASSERT_TRUE(consumer->WaitFor(40, 1));
  std::this_thread::sleep_for(20ms);
  auto jobs = consumer->Jobs();
  EXPECT_EQ(std::ranges::count_if(jobs, [](const auto& p) { return p.IsComplete; }), 1);
  EXPECT_EQ(count(log(), "🏁"), 1u);
  EXPECT_EQ(jobs.back().Statistic.Error, 14);
  EXPECT_EQ(jobs.back().Statistic.Complete, 26);
  // The host and the log learn of the job's end only after every item's own outcome.
  auto sequence = consumer->Sequence();
  auto end = std::ranges::find(sequence, "job complete");
  EXPECT_EQ(std::count_if(sequence.begin(), end,
                          [](const std::string& e) { return e.starts_with("item "); }),
            40);
  const std::string text = log();
  EXPECT_GT(text.find("🏁"), text.rfind("✅ Completed"));
  EXPECT_GT(text.find("🏁"), text.rfind("❌ Failed"));
}

// The interval runs from the last dispatch and must exceed 0.5 s. Calls at 0.3 s and 0.6 s after
// the first: only 0.6 s sends. Then 0.3 s and 0.5 s after that send: none, since 0.5 s is not
// more. At 0.6 s: sent.
TEST_F(JobTest, DebouncedJobProgress) {
  job->DispatchJobProgressDebounced();  // starts the clock only
  clock->Advance(300ms);
  job->DispatchJobProgressDebounced();
  clock->Advance(300ms);
  job->DispatchJobProgressDebounced();  // 0.6 s after the first: sent
  ASSERT_TRUE(consumer->WaitFor(0, 1));
  clock->Advance(300ms);
  job->DispatchJobProgressDebounced();
  clock->Advance(200ms);
  job->DispatchJobProgressDebounced();  // exactly 0.5 s: not more than the debounce
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(consumer->Jobs().size(), 1u);
  clock->Advance(100ms);
  job->DispatchJobProgressDebounced();
  ASSERT_TRUE(consumer->WaitFor(0, 2));
}

TEST_F(JobTest, PauseTwiceDispatchesOnce) {
  job->Pause();
  job->Pause();
  ASSERT_TRUE(consumer->WaitFor(0, 1));
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(consumer->Jobs().size(), 1u);
  EXPECT_TRUE(consumer->Jobs()[0].IsPaused);
  EXPECT_TRUE(job->IsPaused());
}

// Only the running item R is reported, as canceled; the Verified item keeps its state. The
// canceled job serves no parts, takes no items and forgets its items.
TEST_F(JobTest, CancelReportsCanceledItemsAndDestroysTheJob) {
  auto running = AddFileTo("R", 2);
  auto done = AddFileTo("D", 1);
  done->SetState(State::Verified);
  ASSERT_EQ(next(), "R@0");
  job->Cancel();
  ASSERT_TRUE(consumer->WaitFor(1, 1));
  std::this_thread::sleep_for(20ms);
  auto items = consumer->Items();
  ASSERT_EQ(items.size(), 1u) << "only the item that was canceled";
  EXPECT_EQ(items[0].AssetID, "asset-R");
  EXPECT_EQ(items[0].State, State::Canceled);
  EXPECT_TRUE(consumer->Jobs().back().IsCanceled);
  EXPECT_EQ(done->GetState(), State::Verified);

  EXPECT_EQ(next(), "none");
  EXPECT_FALSE(job->AddItem(NewFile("N", jobID, "N", "/n", 1, TransferType::Download)));
  EXPECT_EQ(job->ItemByID("R"), nullptr);
  EXPECT_NE(log().find("⛔ Job canceled          | ID: " + jobID), std::string::npos) << log();
}

// Unfinished items are reported as failed: with E already in error, the final record counts 3
// errors of 4 items, a zero rate and zero remaining time, and the job ends complete, not canceled.
TEST_F(JobTest, AbortReportsUnfinishedItemsAsFailed) {
  AddFileTo("P", 1);
  AddFileTo("V", 1)->SetState(State::Verified);
  AddFileTo("C", 1)->SetState(State::PartsComplete);
  AddFileTo("E", 1)->SetState(State::Error);
  job->Abort();
  ASSERT_TRUE(consumer->WaitFor(0, 1));
  auto p = consumer->Jobs()[0];
  EXPECT_TRUE(p.IsComplete);
  EXPECT_FALSE(p.IsCanceled);
  const Statistic& s = p.Statistic;
  EXPECT_EQ((std::vector<int64_t>{s.Pending, s.Downloading, s.Uploading, s.Complete,
                                  s.FolderCreated, s.Verified, s.Error, s.Canceled, s.Total,
                                  s.TotalFolder}),
            (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 3, 0, 4, 0}));
  ASSERT_TRUE(p.TransferRate);
  EXPECT_EQ(p.TransferRate->BytesPerSecond(), 0);
  EXPECT_EQ(p.TransferRate->RemainingTime(), 0);
  EXPECT_TRUE(job->IsCanceled());
  EXPECT_EQ(next(), "none");
}

// A driver whose FinishJob writes a line into the job log and notes whether the host had the
// job's final record by then, waiting a moment for one that may already be on its way.
class FinishingDriver : public testing::PlainDriver {
 public:
  explicit FinishingDriver(std::shared_ptr<RecordingConsumer> consumer)
      : consumer_(std::move(consumer)) {}
  // Writes into the job log, then watches the host for up to 100 ms: seeing a complete or canceled
  // record there would mean the final progress went out before FinishJob.
  void FinishJob(Job& job) override {
    ++finishes;
    job.Log->Write("finishing");
    finalSeenFirst = Eventually([&] {
      auto jobs = consumer_->Jobs();
      return !jobs.empty() && (jobs.back().IsComplete || jobs.back().IsCanceled);
    }, 100ms);
  }
  std::atomic<int> finishes{0};
  std::atomic<bool> finalSeenFirst{false};

 private:
  const std::shared_ptr<RecordingConsumer> consumer_;
};

// Each way of ending gets its own job, log and consumer. In the first case the job completes
// through its only item's failure and is then canceled, and FinishJob must still run only once.
TEST_F(JobTest, DriverFinishesOnceBeforeTheFinalProgressHoweverTheJobEnds) {
  const std::vector<std::pair<std::string, std::function<void(Job&)>>> ends = {
      {"complete, then canceled",
       [](Job& j) {
         j.SetFailedFile("f", Error("gone"));
         j.EndFileFetching();
         j.Cancel();
       }},
      {"canceled", [](Job& j) { j.Cancel(); }},
      {"aborted", [](Job& j) { j.Abort(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    const std::string id = jobID + "-" + std::to_string(&end - &ends.front().second);
    ASSERT_TRUE(logger::InitWithID(id, dir.string(), id + ".log"));
    auto records = std::make_shared<RecordingConsumer>();
    auto driver = std::make_shared<FinishingDriver>(records);
    auto j = std::make_shared<Job>(parent, id, TransferType::Upload, driver, nullptr,
                                   testing::FastTiming(clock));
    j->SetProgressConsumer(records);
    ASSERT_TRUE(j->AddItem(NewFile("f", id, "f", "/f", 100, TransferType::Upload)));
    end(*j);
    ASSERT_TRUE(Eventually([&] { return !records->Jobs().empty(); }, 5s));
    EXPECT_EQ(driver->finishes, 1);
    EXPECT_FALSE(driver->finalSeenFirst);
    EXPECT_NE(tandrel::testing::ReadWholeFile(dir / (id + ".log")).find("finishing"), std::string::npos);
  }
}

// A consumer that blocks until released, as a host that stopped reading would.
class StalledConsumer : public RecordingConsumer {
 public:
  // Every item record blocks until the latch is released, holding whatever task delivers it.
  void OnItemProgress(const ItemProgress& p) override {
    release.wait();
    RecordingConsumer::OnItemProgress(p);
  }
  std::latch release{1};
};

// While the consumer is blocked, 200 Started records, 999 byte updates of B and B's completion are
// dispatched, and the task pool may grow by one thread at most. Afterwards every state change
// arrives in order, while B's byte updates are coalesced into one or two records, the last of them
// at 999 bytes.
TEST_F(JobTest, SlowConsumerHoldsOneTaskAndStillGetsEveryStateChange) {
  auto stalled = std::make_shared<StalledConsumer>();
  job->SetProgressConsumer(stalled);
  auto threadsBefore = GetTaskPoolStats().threads;
  ItemProgress p;
  p.JobID = jobID;
  p.Size = 1000;
  for (int i = 0; i < 200; ++i) {
    p.AssetID = Sprintf("A%d", i);
    p.State = State::Started;
    job->DispatchItemProgress(p);
  }
  p.AssetID = "B";
  p.State = State::Downloading;
  for (int bytes = 1; bytes <= 999; ++bytes) {
    p.Bytes = bytes;
    job->DispatchItemProgress(p);
  }
  p.State = State::Complete;
  p.Bytes = 1000;
  job->DispatchItemProgress(p);
  EXPECT_LE(GetTaskPoolStats().threads, threadsBefore + 1);

  stalled->release.count_down();
  ASSERT_TRUE(stalled->WaitFor(201, 0));
  std::this_thread::sleep_for(20ms);
  auto items = stalled->Items();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(items[i].AssetID, "A" + std::to_string(i));
  ASSERT_GE(items.size(), 202u);
  EXPECT_LE(items.size(), 203u) << "byte progress of B was coalesced";
  EXPECT_EQ(items[items.size() - 2].Bytes, 999) << "the latest byte progress survives";
  EXPECT_EQ(items.back().State, State::Complete);
}

// Retries and URL renewal through a job whose parts really transfer, against the emulator.
namespace with_transfers {

using namespace testing;

// An 8 MiB file goes in four 2 MiB parts with four transfers at a time. In each phase the
// emulator's faults are cleared, a fresh job downloads the file intact, every failure it was told
// of is non-fatal with an expected first line, and the manager ends with default counts.
TEST_F(PartTransferTest, JobRetriesRenewExpiredURLsAndSurviveErrorsAndResets) {
  const std::string data = pattern(8 * MiB);
  std::string id = seed(data);
  MakeManager(TransferType::Download, 4);
  struct Phase {
    const char* name;
    bool expireURLs;
    std::vector<json> faults;
    int renewals;
    std::multiset<std::string> causes;  // first lines of the failures the job was told of
  };
  const std::string expired = "[600] The URL is expired";
  const Phase phases[] = {
      {"expired URLs are renewed before the retry",
       true,
       {},
       4,
       {expired, expired, expired, expired}},
      // Request 1 gets a 503; request 3's body breaks off (a rule that lets requests pass
      // counts them while the rules before it let them pass too).
      {"a 503 and a reset are retried",
       false,
       {{{"target", "storage_get"}, {"status", 503}},
        {{"target", "storage_get"}, {"action", "reset"}, {"after_bytes", 300000}, {"skip", 1}}},
       0,
       {"[503] S3 Internal error", "Get \"" + emu_->base + "/storage/"}},
  };
  int n = 0;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    Control("DELETE", "/faults");
    std::string url = sign(id);
    if (phase.expireURLs) Control("POST", "/expire_urls");
    for (const json& f : phase.faults) Fault(f);
    auto job = MakeJob("job" + std::to_string(++n), TransferType::Download);
    fs::path dst = dir / ("out" + std::to_string(n));
    auto file = std::make_shared<SigningFile>("f", job->ID, dst.string(), 8 * MiB,
                                              [&] { return sign(id); });
    job->AddItem(file);
    std::vector<std::shared_ptr<FilePart>> parts;
    for (int64_t i = 0; i < 4; ++i) {
      auto p = NewFilePart(*file, url, {i * 2 * MiB, 2 * MiB}, i);
      file->SetPartProgress(
          NewPartProgress(*p, 0, p->Range.Length, 0, std::nullopt, State::Pending));
      parts.push_back(p);
    }
    job->AddFileParts(parts);
    job->EndFileFetching();
    ASSERT_TRUE(Eventually([&] { return job->IsComplete(); }));
    EXPECT_EQ(file->GetState(), State::Complete);
    EXPECT_TRUE(ReadWholeFile(dst) == data);
    EXPECT_EQ(file->renewals, phase.renewals);
    std::multiset<std::string> causes;
    for (auto& f : job->Failures()) {
      EXPECT_FALSE(f.fatal) << f.cause;
      // Only the first line is matched, with starts_with, because the reset's cause goes on after
      // the storage URL's prefix.
      std::string first = f.cause.substr(0, f.cause.find('\n'));
      bool known = false;
      for (const std::string& c : phase.causes) {
        if (first.starts_with(c)) {
          causes.insert(c);
          known = true;
          break;
        }
      }
      EXPECT_TRUE(known) << f.cause;
    }
    EXPECT_EQ(causes, phase.causes);
    EXPECT_EQ(manager->TransfersStats(), Manager::TransferCounts{});
  }
}

}  // namespace with_transfers

}  // namespace
}  // namespace tandrel::transfer
