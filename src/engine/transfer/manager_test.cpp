// The manager with a scripted part transfer: the count and in-flight rules, strict job order and
// reordering, pause, cancel, the progress loop's hand-over, exact bookkeeping and the shared
// bandwidth pool.
#include "engine/transfer/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "engine/transfer/part_failure.h"
#include "testing/parts_job.h"

namespace tandrel::transfer {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::PartsJob;

constexpr int64_t MiB = 1024 * 1024;

// Stands in for the part transfer: reports started, then waits until the test says how the part
// ends (or its context ends, which it reports as a failure, as a request would).
class ScriptedTransfers {
 public:
  enum Outcome { Complete, Fail, FailFatal, Silent, Noisy };

  PartTransferFunc Func() {
    return [this](const std::shared_ptr<FilePart>& part, const httputils::BandwidthPoolPtr& pool,
                  Chan<PartProgress> progress) { run(part, pool, progress); };
  }

  // Part IDs in the order their transfers began.
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool WaitStarted(size_t n) {
    return Eventually([&] { return Started().size() >= n; });
  }
  void Finish(const std::string& partID, Outcome outcome) {
    std::lock_guard lock(mu_);
    outcomes_[partID] = outcome;
    cv_.notify_all();
  }
  std::vector<httputils::BandwidthPool*> Pools() {
    std::lock_guard lock(mu_);
    return pools_;
  }
  // Transfers whose task is still running.
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  void run(const std::shared_ptr<FilePart>& part, const httputils::BandwidthPoolPtr& pool,
           Chan<PartProgress>& progress) {
    {
      std::lock_guard lock(mu_);
      started_.push_back(part->ID);
      pools_.push_back(pool.get());
      ++running_;
    }
    const int64_t len = part->Range.Length;
    progress.Send(NewPartProgress(*part, 0, len, len, std::nullopt, State::Started));
    Outcome outcome;
    {
      ScopedAfterFunc wake(*part->Ctx, [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return outcomes_.count(part->ID) || part->Ctx->Done(); });
      outcome = outcomes_.count(part->ID) ? outcomes_[part->ID] : Fail;
      outcomes_.erase(part->ID);
    }
    switch (outcome) {
      case Complete:
        progress.Send(NewPartProgress(*part, len, len, len, std::nullopt, State::Complete));
        break;
      case Fail:
      case FailFatal:
        progress.Send(NewPartProgressWithError(
            *part, NewPartFailure(PartFailure::kNoResponse, TransferType::Download,
                                  outcome == FailFatal, Error("[503] S3 Internal error"))));
        break;
      case Silent:
        break;
      case Noisy:  // repeated and inconsistent totals, as a download that learned other sizes
        progress.Send(NewPartProgress(*part, 0, 7, 7, std::nullopt, State::Started));
        progress.Send(NewPartProgress(*part, 3, 7, 7, std::nullopt, State::Complete));
        progress.Send(NewPartProgress(*part, 3, 9, 9, std::nullopt, State::Complete));
        break;
    }
    std::lock_guard lock(mu_);
    --running_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;              // guarded by mu_
  std::vector<httputils::BandwidthPool*> pools_;  // guarded by mu_
  std::map<std::string, Outcome> outcomes_;       // guarded by mu_
  int running_ = 0;                               // guarded by mu_
};

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> make(int64_t concurrency, ManagerOptions options = {}) {
    if (!options.transferFilePart) options.transferFilePart = scripted->Func();
    if (options.triggerPeriod == std::chrono::seconds(4)) options.triggerPeriod = 5ms;
    manager = NewManager(concurrency, TransferType::Download, std::move(options));
    return manager;
  }

  // A job of the manager; its files are added by the caller.
  std::shared_ptr<PartsJob> job(const std::string& id) {
    auto made = manager->CreateJob(
        Context::Background(), id, [this](const ContextPtr& parent, const std::string& jobID) {
          return std::make_shared<PartsJob>(parent, jobID, TransferType::Download,
                                            testing::FastTiming(clock));
        });
    auto j = std::dynamic_pointer_cast<PartsJob>(made);
    j->manager = manager;
    return j;
  }

  // Adds a file of `parts` parts of `partSize` bytes; its part IDs are "<id>@<n>".
  static void AddFileTo(PartsJob& j, const std::string& id, int parts, int64_t partSize) {
    j.AddFile(id, "/nonexistent/" + id, parts * partSize, partSize, {"https://s3/" + id});
  }

  bool idle() {
    return Eventually([&] {
      return manager->TransfersStats() == Manager::TransferCounts{} && scripted->Running() == 0;
    });
  }

  // Lets the trigger run a few passes; used only to show that something does not happen.
  static void settle() { std::this_thread::sleep_for(60ms); }

  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::unique_ptr<ScriptedTransfers> scripted = std::make_unique<ScriptedTransfers>();
  std::shared_ptr<Manager> manager;
};

TEST_F(ManagerTest, CountAndInFlightRules) {
  struct Case {
    const char* name;
    int64_t concurrency;
    int64_t maxTransfers;
    std::vector<int64_t> partSizes;  // one single-part file each, in job order
    size_t running;                  // transfers that run before any finishes
  };
  const Case cases[] = {
      {"large parts stop at the count", 2, 64, {20 * MiB, 20 * MiB, 20 * MiB}, 2},
      {"small parts run beyond the count", 2, 64, {MiB, MiB, MiB}, 3},
      {"beyond the count until 5 MiB are in flight", 1, 64, {4 * MiB, 3 * MiB, 20 * MiB}, 2},
      {"tiny parts stop at the ceiling", 2, 4, {1, 1, 1, 1, 1, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted = std::make_unique<ScriptedTransfers>();
    ManagerOptions options;
    options.maxTransfers = c.maxTransfers;
    make(c.concurrency, std::move(options));
    auto j = job("job");
    for (size_t i = 0; i < c.partSizes.size(); ++i) {
      AddFileTo(*j, Sprintf("f%zu", i), 1, c.partSizes[i]);
    }
    ASSERT_TRUE(scripted->WaitStarted(c.running));
    settle();
    EXPECT_EQ(scripted->Started().size(), c.running);
    // Each finished transfer makes room for the next one.
    scripted->Finish(scripted->Started()[0], ScriptedTransfers::Complete);
    if (c.running < c.partSizes.size()) {
      ASSERT_TRUE(scripted->WaitStarted(c.running + 1));
      EXPECT_EQ(scripted->Started().back(), Sprintf("f%zu@0", c.running));
    }
    for (size_t i = 0; i < c.partSizes.size(); ++i) {
      scripted->Finish(Sprintf("f%zu@0", i), ScriptedTransfers::Complete);
    }
    ASSERT_TRUE(scripted->WaitStarted(c.partSizes.size()));
    ASSERT_TRUE(idle());
    manager.reset();
  }
}

TEST_F(ManagerTest, QueuedPartsStartWithoutWaitingForTheInterval) {
  ManagerOptions options;
  options.triggerPeriod = Duration::zero();  // no interval: only queuing can start the parts
  make(2, std::move(options));
  auto j = job("job");
  AddFileTo(*j, "f", 2, 20 * MiB);
  ASSERT_TRUE(scripted->WaitStarted(2));
  scripted->Finish("f@0", ScriptedTransfers::Complete);
  scripted->Finish("f@1", ScriptedTransfers::Complete);
  ASSERT_TRUE(idle());
}

TEST_F(ManagerTest, StrictJobOrderFollowsReorderingAndSkipsPausedJobs) {
  make(1);
  auto a = job("A");
  auto b = job("B");
  auto c = job("C");
  AddFileTo(*a, "a", 2, 20 * MiB);
  AddFileTo(*b, "b", 1, 20 * MiB);
  AddFileTo(*c, "c", 1, 20 * MiB);
  for (auto& j : {a, b, c}) j->EndFileFetching();
  // Finishes the running part; the next one to start must be `expected`.
  auto step = [&](const std::string& expected) {
    size_t n = scripted->Started().size();
    scripted->Finish(scripted->Started().back(), ScriptedTransfers::Complete);
    ASSERT_TRUE(scripted->WaitStarted(n + 1));
    EXPECT_EQ(scripted->Started().back(), expected);
  };
  ASSERT_TRUE(scripted->WaitStarted(1));
  EXPECT_EQ(scripted->Started().back(), "a@0");
  manager->MoveJobBefore("C", "A");  // applies to the next pass, not to the running part
  step("c@0");
  manager->PauseJob("A");  // keeps its place, gets nothing
  step("b@0");
  scripted->Finish("b@0", ScriptedTransfers::Complete);
  ASSERT_TRUE(idle());
  // The next walk with room to spare drops the complete jobs; a@1 waits for its paused job.
  EXPECT_TRUE(Eventually([&] { return manager->JobOrder() == "0 A\n"; })) << manager->JobOrder();
  EXPECT_EQ(scripted->Started().size(), 3u);

  // MoveJobAfter; a paused job does not hold up the jobs after it.
  auto e = job("E");
  AddFileTo(*e, "e", 1, MiB);
  manager->MoveJobAfter("A", "E");
  EXPECT_EQ(manager->JobOrder(), "0 E\n1 A\n");
  ASSERT_TRUE(scripted->WaitStarted(4));
  EXPECT_EQ(scripted->Started().back(), "e@0");
  scripted->Finish("e@0", ScriptedTransfers::Complete);
  ASSERT_TRUE(idle());
}

TEST_F(ManagerTest, EveryTransferIsReleasedOnceWithItsRegisteredLength) {
  make(8);
  auto j = job("job");
  AddFileTo(*j, "done", 1, 3 * MiB);
  AddFileTo(*j, "noisy", 1, 2 * MiB);
  AddFileTo(*j, "silent", 1, MiB);
  ASSERT_TRUE(scripted->WaitStarted(3));
  EXPECT_EQ(manager->TransfersStats(), (Manager::TransferCounts{3, 6 * MiB}));
  scripted->Finish("noisy@0", ScriptedTransfers::Noisy);  // two final reports, other totals
  ASSERT_TRUE(Eventually([&] { return manager->TransfersStats().count == 2; }));
  EXPECT_EQ(manager->TransfersStats(), (Manager::TransferCounts{2, 4 * MiB}));
  scripted->Finish("silent@0", ScriptedTransfers::Silent);  // no final report at all
  ASSERT_TRUE(Eventually([&] { return manager->TransfersStats().count == 1; }));
  EXPECT_EQ(manager->TransfersStats(), (Manager::TransferCounts{1, 3 * MiB}));
  scripted->Finish("done@0", ScriptedTransfers::Complete);
  ASSERT_TRUE(idle());
}

TEST_F(ManagerTest, ErrorReportsReachTheJobAfterTheRelease) {
  make(4);
  auto j = job("job");
  AddFileTo(*j, "retry", 1, MiB);
  AddFileTo(*j, "fatal", 1, MiB);
  ASSERT_TRUE(scripted->WaitStarted(2));
  scripted->Finish("retry@0", ScriptedTransfers::Fail);
  ASSERT_TRUE(Eventually([&] { return j->Failures().size() == 1; }));
  scripted->Finish("fatal@0", ScriptedTransfers::FailFatal);
  ASSERT_TRUE(Eventually([&] { return j->Failures().size() == 2; }));
  auto failures = j->Failures();
  EXPECT_EQ(failures[0].partID, "retry@0");
  EXPECT_EQ(failures[0].cause, "[503] S3 Internal error");  // the record's cause
  EXPECT_FALSE(failures[0].fatal);
  EXPECT_EQ(failures[0].runningThen, (Manager::TransferCounts{1, MiB}));
  EXPECT_TRUE(failures[1].fatal);
  EXPECT_EQ(failures[1].runningThen, (Manager::TransferCounts{0, 0}));

  // The retried part comes back once its wait is over; the fatal one failed its file.
  settle();
  EXPECT_EQ(scripted->Started().size(), 2u);
  clock->Advance(1001ms);
  ASSERT_TRUE(scripted->WaitStarted(3));
  EXPECT_EQ(scripted->Started().back(), "retry@0");
  scripted->Finish("retry@0", ScriptedTransfers::Complete);
  ASSERT_TRUE(idle());
}

TEST_F(ManagerTest, CancelEndsRunningPartsAndDropsTheirReports) {
  make(4);
  auto consumer = std::make_shared<testing::RecordingConsumer>();
  manager->SetProgressConsumer(consumer);
  auto j = job("job");
  auto other = job("other");
  AddFileTo(*j, "f", 3, MiB);
  ASSERT_TRUE(scripted->WaitStarted(3));
  EXPECT_TRUE(manager->CancelJob("job"));
  // The parts' contexts ended: their failure reports release the transfers and go nowhere.
  ASSERT_TRUE(idle());
  EXPECT_TRUE(j->Failures().empty());
  EXPECT_EQ(manager->GetJobByID("job"), nullptr);
  EXPECT_EQ(manager->JobOrder(), "0 other\n");
  auto r = manager->CancelJob("job");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Job job does not exist");
  // The consumer heard of the cancel.
  ASSERT_TRUE(Eventually([&] {
    for (auto& p : consumer->Jobs()) {
      if (p.ID == "job" && p.IsCanceled) return true;
    }
    return false;
  }));
}

TEST_F(ManagerTest, CreateJobIsIdempotentAndSettingsApply) {
  make(2);
  auto first = job("same");
  auto second = job("same");
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager->JobOrder(), "0 same\n");

  // Parts queued after the last pass are picked up by the interval trigger alone.
  AddFileTo(*first, "late", 1, MiB);
  ASSERT_TRUE(scripted->WaitStarted(1));
  scripted->Finish("late@0", ScriptedTransfers::Complete);
  ASSERT_TRUE(idle());
}

TEST_F(ManagerTest, AnEndedJobLeavesTheTableAndItsIDNamesANewJob) {
  make(2);
  const std::vector<std::pair<std::string, std::function<void(Job&)>>> endings = {
      {"aborted", [](Job& j) { j.Abort(); }},
      {"canceled", [](Job& j) { j.Cancel(); }},
      {"finished", [](Job& j) { j.EndFileFetching(); }}};
  for (size_t i = 0; i < endings.size(); ++i) {
    const auto& [id, end] = endings[i];
    SCOPED_TRACE(id);
    auto ended = job(id);
    end(*ended);
    auto r = manager->CancelJob(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), Sprintf("Job %s does not exist", id.c_str()));
    EXPECT_EQ(manager->GetJobByID(id), nullptr);

    // A new request under the same ID gets a job of its own that transfers.
    auto fresh = job(id);
    EXPECT_NE(fresh, ended);
    EXPECT_EQ(manager->GetJobByID(id), fresh);
    EXPECT_EQ(manager->JobOrder(), Sprintf("0 %s\n", id.c_str()));
    AddFileTo(*fresh, id, 1, MiB);
    ASSERT_TRUE(scripted->WaitStarted(i + 1));
    scripted->Finish(Sprintf("%s@0", id.c_str()), ScriptedTransfers::Complete);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(manager->CancelJob(id));
  }
}

// A driver whose clean-up waits until released: its job is complete but has not ended yet.
class HeldCleanUp : public testing::PlainDriver {
 public:
  void FinishJob(Job&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(ManagerTest, AJobThatEndsWhileAPassDropsItIsReleased) {
  // Hosts do not reuse job IDs: once a pass drops a complete job from the order, nothing looks
  // its ID up again, so the table must not keep it either.
  make(1);
  auto driver = std::make_shared<HeldCleanUp>();
  std::weak_ptr<ManagedJob> weak;
  std::thread ending;
  {
    auto j = std::static_pointer_cast<Job>(manager->CreateJob(
        Context::Background(), "once", [&](const ContextPtr& parent, const std::string& id) {
          return std::make_shared<Job>(parent, id, TransferType::Download, driver, nullptr,
                                       testing::FastTiming(clock));
        }));
    weak = j;
    ending = std::thread([j] { j->EndFileFetching(); });  // complete: the clean-up starts
  }
  ASSERT_TRUE(Eventually([&] { return manager->JobOrder().empty(); }));
  driver->Release();
  ending.join();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

// A transfer that reads `total` bytes through the manager's pool, counting what it got.
PartTransferFunc ThrottledReader(std::atomic<int64_t>& got) {
  return [&got](const std::shared_ptr<FilePart>& part, const httputils::BandwidthPoolPtr& pool,
                Chan<PartProgress> progress) {
    httputils::Reader source = [](std::span<char> buf) -> Result<size_t> { return buf.size(); };
    httputils::Reader reader = pool->WrapReader(part->Ctx, source);
    std::vector<char> buf(256 * 1024);
    int64_t left = part->Range.Length;
    while (left > 0) {
      auto n = reader(std::span<char>(buf.data(), std::min<int64_t>(left, buf.size())));
      if (!n) break;
      left -= static_cast<int64_t>(*n);
      got += static_cast<int64_t>(*n);
    }
    const int64_t len = part->Range.Length;
    progress.Send(NewPartProgress(*part, len - left, len, len, std::nullopt, State::Complete));
  };
}

TEST_F(ManagerTest, BandwidthLimitIsSharedByAllTransfersOfTheManager) {
  auto poolClock = std::make_shared<testing::ManualClock>();
  std::atomic<int64_t> got{0};
  ManagerOptions options;
  options.transferFilePart = ThrottledReader(got);
  options.clock = poolClock;
  make(3, std::move(options));
  manager->SetBandwidthThrottle(300'000);
  auto j = job("job");
  AddFileTo(*j, "f", 3, 2 * MiB);  // three transfers read at once
  auto waitingStreams = [&](size_t n) {
    return Eventually([&] { return manager->ThrottlePool()->GetStats().waiting == n; });
  };
  ASSERT_TRUE(waitingStreams(3));
  EXPECT_EQ(got.load(), 0);       // a limit starts from an empty bucket
  for (int i = 0; i < 20; ++i) {  // 2 s of pool time at 300 kB/s, all three sharing it
    poolClock->Advance(100ms);
    ASSERT_TRUE(Eventually([&] {
      auto s = manager->ThrottlePool()->GetStats();
      return s.waiting == 3 && s.tokens < 30'000;
    }));
  }
  EXPECT_LE(got.load(), 600'000);
  EXPECT_GE(got.load(), 600'000 - 30'000);
  // Unlimited releases every waiter at once.
  manager->ResetBandwidthThrottle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(got.load(), 6 * MiB);
  EXPECT_EQ(manager->ThrottlePool()->Bandwidth(), httputils::kUnlimited);
}

}  // namespace
}  // namespace tandrel::transfer
