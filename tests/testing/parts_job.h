// Test helpers of the manager and the part transfers: a job that records the reports and failures
// the manager hands it, and a scripted stand-in for the part transfer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transfer/errors.h"
#include "engine/transfer/file.h"
#include "engine/transfer/manager.h"
#include "testing/transfer_job.h"
#include "testing/eventually.h"

namespace tandrel::transfer::testing {

// A job with a PlainDriver (a file whose parts all completed succeeds) that records the reports
// and failures the manager hands it.
class PartsJob : public Job {
 public:
  PartsJob(const ContextPtr& parent, std::string id, TransferType type, TimingPtr timing,
           PlainDriver::PrepareFunc prepare = {})
      : Job(parent, std::move(id), type, std::make_shared<PlainDriver>(std::move(prepare)), nullptr,
            std::move(timing)) {}

  struct Failure {
    std::string partID;
    std::string cause;
    bool fatal;
    Manager::TransferCounts runningThen;  // the manager's bookkeeping when the failure arrived
  };

  // A file of `size` bytes at `path` cut into parts of `partSize` with the given URLs (one URL
  // for all parts when only one is given); its parts are queued.
  std::shared_ptr<File> AddFile(const std::string& id, const std::string& path, int64_t size,
                                int64_t partSize, const std::vector<std::string>& urls,
                                const std::string& mimeType = "") {
    auto f = NewFile(id, ID, id, path, size, GetTransferType());
    AddItem(f);
    std::vector<std::shared_ptr<FilePart>> parts;
    int64_t index = 0;
    for (int64_t off = 0; off < size || (size == 0 && index == 0); off += partSize, ++index) {
      const std::string& url = urls.size() == 1 ? urls[0] : urls[static_cast<size_t>(index)];
      auto p = NewFilePart(*f, url, {off, std::min(partSize, size - off)}, index);
      p->MimeType = mimeType;
      f->SetPartProgress(
          NewPartProgress(*p, 0, p->Range.Length, size, std::nullopt, State::Pending));
      parts.push_back(p);
      if (size == 0) break;
    }
    AddFileParts(parts);
    return f;
  }

  void UpdateProgress(const PartProgress& p) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
    }
    Job::UpdateProgress(p);
  }

  void SetFailedFilePart(const std::string& partID, const Error& err, bool fatal) override {
    {
      std::lock_guard lock(mu_);
      Manager::TransferCounts now;
      if (auto m = manager.lock()) now = m->TransfersStats();
      failures_.push_back({partID, err.Message(), fatal, now});
    }
    Job::SetFailedFilePart(partID, err, fatal);
  }

  std::vector<Failure> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<PartProgress> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::weak_ptr<Manager> manager;

 private:
  std::mutex mu_;
  std::vector<Failure> failures_;      // guarded by mu_
  std::vector<PartProgress> reports_;  // guarded by mu_
};

using tandrel::testing::Eventually;

}  // namespace tandrel::transfer::testing
