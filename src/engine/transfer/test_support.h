// Test helpers of the transfer engine: a fake clock, a consumer that records what it gets, and a
// minimal concrete job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/transfer/job.h"
#include "engine/transfer/progress_consumer.h"
#include "engine/transfer/timing.h"

namespace tandrel::transfer::testing {

// A clock that moves only when told; starts well after the epoch so that "zero" times differ.
class FakeClock {
 public:
  Clock::time_point Now() const {
    return Clock::time_point(std::chrono::hours(1) + Duration(ns_.load()));
  }
  void Advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

// Timing on `clock` with the real waits shortened.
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

inline TimingPtr FastTiming(const std::shared_ptr<FakeClock>& clock) {
  auto t = std::make_shared<Timing>();
  t->now = [clock] { return clock->Now(); };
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
  std::vector<ItemProgress> items_;  // guarded by mu_
  std::vector<JobProgress> jobs_;    // guarded by mu_
  std::vector<std::string> sequence_;  // guarded by mu_
};

// A job with the direction-specific operations left empty.
class TestJob : public Job {
 public:
  using Job::forceDispatchItemProgress;
  using Job::Job;
  void UpdateProgress(const PartProgress&) override {}
  void OnSocketMessage(const socket::Message&) override {}
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tandrel::transfer::testing
