// Test helpers of the transfer engine: timings for tests, a consumer that records what it gets,
// and a plain driver for jobs whose direction does not matter to the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/transfer/job.h"
#include "engine/transfer/progress_consumer.h"
#include "engine/transfer/timing.h"
#include "testing/manual_clock.h"

namespace tandrel::transfer::testing {

using tandrel::testing::ManualClock;

// Real clock, short waits: parts are retried after 10 to 40 ms and cancels settle at once, for
// tests that move real bytes.
inline TimingPtr QuickRetryTiming() {
  auto t = std::make_shared<Timing>();
  t->retryFirstWait = std::chrono::milliseconds(10);
  t->retryMaxWait = std::chrono::milliseconds(40);
  t->cancelPollInterval = std::chrono::milliseconds(1);
  t->cancelItemsWait = std::chrono::milliseconds(50);
  t->cancelSettle = std::chrono::milliseconds(1);
  return t;
}

// Timing on `clock` with the real waits shortened.
inline TimingPtr FastTiming(const std::shared_ptr<ManualClock>& clock) {
  auto t = std::make_shared<Timing>();
  t->clock = clock;
  t->jobProgressMinInterval = Duration(0);
  t->cancelPollInterval = std::chrono::milliseconds(1);
  t->cancelItemsWait = std::chrono::milliseconds(50);
  t->cancelSettle = std::chrono::milliseconds(1);
  return t;
}

class RecordingConsumer : public ProgressConsumer {
 public:
  void OnItemProgress(const ItemProgress& p) override {
    std::lock_guard lock(mu_);
    items_.push_back(p);
    sequence_.push_back("item " + p.Path);
    cv_.notify_all();
  }
  void OnJobProgress(const JobProgress& p) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(p);
    sequence_.push_back(p.IsComplete ? "job complete" : "job");
    cv_.notify_all();
  }
  // Waits (up to a few seconds) until at least n records of each kind arrived.
  bool WaitFor(size_t items, size_t jobs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return items_.size() >= items && jobs_.size() >= jobs; });
  }
  std::vector<ItemProgress> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<JobProgress> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // Both kinds in the order they arrived: "item <path>", "job" or "job complete".
  std::vector<std::string> Sequence() {
    std::lock_guard lock(mu_);
    return sequence_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ItemProgress> items_;    // guarded by mu_
  std::vector<JobProgress> jobs_;      // guarded by mu_
  std::vector<std::string> sequence_;  // guarded by mu_
};

// A driver with nothing of a direction: reports are recorded, a file whose parts are all in is
// complete and verifies at once without a checksum, and parts are prepared by `prepare` (success
// when it is empty).
class PlainDriver : public Driver {
 public:
  using PrepareFunc = std::function<Result<void>(Job&, FilePart&)>;
  explicit PlainDriver(PrepareFunc prepare = {}) : prepare_(std::move(prepare)) {}

  bool HandlePartReport(Job&, File& file, const PartProgress& report) override {
    if (!file.RecordPartReport(report)) return false;
    file.SetState(State::Complete);
    return true;
  }
  void VerifyFile(Job& job, const std::shared_ptr<File>& file) override {
    job.OnFileVerification(
        file, "", [] { return std::vector<std::shared_ptr<FilePart>>{}; }, std::nullopt);
  }
  void PrepareRetry(Job&, File&) override {}
  Result<void> PreparePart(Job& job, FilePart& part) override {
    return prepare_ ? prepare_(job, part) : Result<void>();
  }
  void OnRealtimeMessage(Job&, const RealtimeMessage&) override {}

 private:
  const PrepareFunc prepare_;
};

// A job of `type` with a PlainDriver.
inline std::shared_ptr<Job> NewPlainJob(const ContextPtr& parent, const std::string& id,
                                        TransferType type, TimingPtr timing = DefaultTiming()) {
  return std::make_shared<Job>(parent, id, type, std::make_shared<PlainDriver>(), nullptr,
                               std::move(timing));
}

}  // namespace tandrel::transfer::testing
