// Job bookkeeping: what the engine itself spends per part, without any network or disk I/O for
// the bytes. A download job of 10,000 files of 20 parts each (200,000 parts) is planned, then every
// part is taken with NextFilePart and reported started and complete through the job, as the
// manager's progress loop would; each file that has all its parts is verified (successfully) and
// completed through the job, and the job finishes with its summary. Progress goes to the no-op
// consumer through the job's hand-over task, the job log to a file.
//
// Reported: CPU nanoseconds (all threads) and heap allocations per part, for planning and for
// running.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "engine/logger/log_manager.h"
#include "engine/transfer/file.h"
#include "engine/transfer/job.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tandrel::transfer {
namespace {

// CPU time of the whole process: the job's hand-over tasks work on other threads, and on a busy
// machine wall time says more about the neighbours than about the engine.
double CpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

constexpr int kFiles = 10'000;
constexpr int kPartsPerFile = 20;
constexpr int64_t kPartSize = 20 * 1024 * 1024;

// A direction reduced to what every direction does: reports recorded, a file whose parts are all
// in verified at once with a fixed checksum.
class BenchDriver : public Driver {
 public:
  bool HandlePartReport(Job&, File& file, const PartProgress& report) override {
    if (!file.RecordPartReport(report)) return false;
    file.SetState(State::Complete);
    return true;
  }
  void VerifyFile(Job& job, const std::shared_ptr<File>& file) override {
    job.OnFileVerification(file, "0123456789abcdef", {}, std::nullopt);
  }
  void PrepareRetry(Job&, File&) override {}
  Result<void> PreparePart(Job&, FilePart&) override { return {}; }
  void OnRealtimeMessage(Job&, const RealtimeMessage&) override {}
};

std::vector<std::shared_ptr<FilePart>> MakeParts(File& f) {
  std::vector<std::shared_ptr<FilePart>> parts;
  for (int i = 0; i < kPartsPerFile; ++i) {
    parts.push_back(
        NewFilePart(f, "https://storage.example/" + f.ID(), {i * kPartSize, kPartSize}, i));
    f.SetPartProgress(
        NewPartProgress(*parts.back(), 0, kPartSize, f.Size(), std::nullopt, State::Pending));
  }
  return parts;
}

void BM_JobBookkeeping(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "tandrel-bench-job";
  double planNs = 0, runNs = 0;
  uint64_t planAllocs = 0, runAllocs = 0, parts = 0;
  int round = 0;
  for (auto _ : state) {
    std::string TestJobID = "bench-" + std::to_string(round++);
    (void)logger::InitWithID(TestJobID, dir.string(), TestJobID + ".log");

    double t0 = CpuNs();
    uint64_t a0 = allocations.load();
    auto job = std::make_shared<Job>(Context::Background(), TestJobID, TransferType::Download,
                                     std::make_shared<BenchDriver>());
    job->SetProgressConsumer(NewNoopProgressConsumer());
    for (int i = 0; i < kFiles; ++i) {
      std::string id = "a1b2c3d4-0000-4000-8000-" + std::to_string(100'000'000'000 + i);
      auto f = NewFile(id, TestJobID, id + ".mov", "/media/project/" + id + ".mov",
                       kPartSize * kPartsPerFile, TransferType::Download);
      f->SetAssetID(id);
      job->AddItem(f);
      job->AddFileParts(MakeParts(*f));
    }
    job->EndFileFetching();
    double t1 = CpuNs();
    uint64_t a1 = allocations.load();

    uint64_t taken = 0;
    while (auto part = job->NextFilePart()) {
      job->UpdateProgress(NewPartProgress(*part, 0, kPartSize, kPartSize * kPartsPerFile,
                                          std::nullopt, State::Started));
      job->UpdateProgress(NewPartProgress(*part, kPartSize, kPartSize, kPartSize * kPartsPerFile,
                                          std::nullopt, State::Complete));
      ++taken;
    }
    // Files are verified on tasks of their own.
    while (!job->IsComplete()) std::this_thread::yield();
    double t2 = CpuNs();
    uint64_t a2 = allocations.load();
    if (!job->IsComplete() || taken != uint64_t{kFiles} * kPartsPerFile) {
      state.SkipWithError("the job did not complete");
      break;
    }
    planNs += t1 - t0;
    runNs += t2 - t1;
    planAllocs += a1 - a0;
    runAllocs += a2 - a1;
    parts += taken;
  }
  std::filesystem::remove_all(dir);
  if (parts == 0) return;
  state.counters["plan_ns_per_part"] = planNs / parts;
  state.counters["run_ns_per_part"] = runNs / parts;
  state.counters["plan_allocs_per_part"] = double(planAllocs) / parts;
  state.counters["run_allocs_per_part"] = double(runAllocs) / parts;
}
BENCHMARK(BM_JobBookkeeping)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tandrel::transfer

BENCHMARK_MAIN();
