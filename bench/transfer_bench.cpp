// Part transfers through the real manager: one file moved between the local disk and an HTTP
// object store (nginx in bench/transfer_bench.sh) with the product's part transfers, clients and
// bandwidth pool.
//
//   transfer_bench download <url> <file> <size> [options]
//       ranged GETs of <url>, each part written at its offset into <file> (removed first)
//   transfer_bench upload <url-prefix> <file> [options]
//       one PUT per part, part i to <url-prefix>/part-NNNNN (so the parts sort in file order)
//
// Options: --part <bytes> (default 20 MiB), --concurrency <n> (default 16 for downloads, 8 for
// uploads), --limit <bytes/s> (the manager's bandwidth throttle; default none).
//
// The job is a minimal one that completes a file when all its parts report complete (no
// verification pass, no service). The manager's interval trigger runs every 20 ms instead of 4 s,
// so that the first pass does not wait a whole period; later passes follow finished transfers
// as in the product. The clock starts when the parts are queued and stops when the job is
// complete. Prints one line:
//   <mode> bytes=<n> seconds=<s> MiB/s=<rate> bytes/s=<rate> parts=<n> concurrency=<n>
// Part failures go to standard error (the job retries those that are not fatal); the exit status
// is 1 when one was fatal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/transfer/manager.h"
#include "testing/parts_job.h"

namespace tandrel::transfer {
namespace {

constexpr int64_t MiB = 1024 * 1024;

int usage() {
  std::fprintf(stderr,
               "usage: transfer_bench download <url> <file> <size> [options]\n"
               "       transfer_bench upload <url-prefix> <file> [options]\n"
               "options: --part <bytes> --concurrency <n> --limit <bytes/s>\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const bool download = mode == "download";
  if (!download && mode != "upload") return usage();
  const std::string url = argv[2];
  const std::string path = argv[3];
  int64_t size = 0;
  int next = 4;
  if (download) {
    if (argc < 5) return usage();
    size = std::strtoll(argv[4], nullptr, 10);
    next = 5;
  } else {
    std::error_code ec;
    size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), ec.message().c_str());
      return 1;
    }
  }
  int64_t partSize = 20 * MiB;
  int64_t concurrency = download ? 16 : 8;
  int64_t limit = 0;
  for (int i = next; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const int64_t value = std::strtoll(argv[++i], nullptr, 10);
    if (opt == "--part") {
      partSize = value;
    } else if (opt == "--concurrency") {
      concurrency = value;
    } else if (opt == "--limit") {
      limit = value;
    } else {
      return usage();
    }
  }
  if (size <= 0 || partSize <= 0 || concurrency <= 0) return usage();

  const TransferType type = download ? TransferType::Download : TransferType::Upload;
  ManagerOptions options;
  options.triggerPeriod = std::chrono::milliseconds(20);
  auto manager = NewManager(concurrency, type, std::move(options));
  if (limit > 0) manager->SetBandwidthThrottle(limit);

  auto made = manager->CreateJob(
      Context::Background(), "bench", [type](const ContextPtr& parent, const std::string& id) {
        return std::make_shared<testing::PartsJob>(parent, id, type, DefaultTiming());
      });
  auto job = std::dynamic_pointer_cast<testing::PartsJob>(made);
  job->manager = manager;

  std::vector<std::string> urls;
  if (download) {
    urls.push_back(url);
    std::filesystem::remove(path);
  } else {
    for (int64_t off = 0, i = 0; off < size; off += partSize, ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/part-%05lld", static_cast<long long>(i));
      urls.push_back(url + name);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  job->AddFile("file", path, size, partSize, urls, "application/octet-stream");
  job->EndFileFetching();
  while (!job->IsComplete()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto failures = job->Failures();
  for (const auto& f : failures) {
    std::fprintf(stderr, "part %s failed%s: %s\n", f.partID.c_str(), f.fatal ? " (fatal)" : "",
                 f.cause.c_str());
  }
  std::printf("%s bytes=%lld seconds=%.3f MiB/s=%.1f bytes/s=%.0f parts=%zu concurrency=%lld\n",
              mode.c_str(), static_cast<long long>(size), seconds,
              static_cast<double>(size) / MiB / seconds, static_cast<double>(size) / seconds,
              download ? static_cast<size_t>((size + partSize - 1) / partSize) : urls.size(),
              static_cast<long long>(concurrency));
  std::fflush(stdout);
  for (const auto& f : failures) {
    if (f.fatal) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tandrel::transfer

int main(int argc, char** argv) {
  // The manager's and the job's tasks may still be winding down; the figures are out.
  std::_Exit(tandrel::transfer::run(argc, argv));
}
