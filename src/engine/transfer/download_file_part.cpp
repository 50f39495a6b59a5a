// Download of one part: a ranged GET written at the part's offset through a handle of its own.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/block_pool.h"
#include "common/format.h"
#include "common/mutex.h"
#include "engine/httputils/httputils.h"
#include "engine/transfer/part_request.h"
#include "engine/transfer/part_transfer.h"

namespace tandrel::transfer {

namespace {

// Writes all of `data` at `offset`.
Result<void> WriteAt(int fd, std::span<const char> data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Bytes a large part gathers before it writes them: its writes end on multiples of this in the
// file, so they cover whole pages (a partial page is read or zeroed first) and are few.
constexpr auto kWriteBlock = static_cast<int64_t>(PooledBlock::kSize);

// One write at a time per file. Concurrent writes into one file queue on its inode lock, where
// the kernel spins while the holder copies; here a waiter sleeps instead. Files share a stripe
// by the hash of their path, which costs at most an occasional wait.
Mutex& FileWriteLock(const std::string& path) {
  static std::array<Mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(path) % stripes.size()];
}

// Writes a part's bytes at its offset under the file's write lock. A part of at least a block
// gathers its bytes into a pooled block and writes them in pieces that end on kWriteBlock
// boundaries of the file; a smaller part (usually a whole small file, its only writer) writes
// what comes at once. Flush writes what is left; bytes not flushed are not in the file.
class BlockWriter {
 public:
  BlockWriter(int fd, const std::string& path, int64_t offset, int64_t length)
      : fd_(fd),
        path_(path),
        lock_(FileWriteLock(path)),
        next_(offset),
        gather_(length <= 0 || length >= kWriteBlock) {}

  Result<void> Write(std::span<const char> data) {
    if (!gather_) return WriteLocked(data);
    while (!data.empty()) {
      if (!block_) block_.emplace();
      // Up to the next block boundary of the file, so the piece ends page-aligned.
      const auto want = static_cast<size_t>(kWriteBlock - (next_ + used_) % kWriteBlock);
      const size_t n = std::min(want, data.size());
      std::memcpy(block_->data() + used_, data.data(), n);
      used_ += n;
      data = data.subspan(n);
      if (n == want) {
        if (auto r = Flush(); !r) return r;
      }
    }
    return {};
  }

  Result<void> Flush() {
    if (used_ == 0) return {};
    auto r = WriteLocked(std::span<const char>(block_->data(), used_));
    used_ = 0;
    return r;
  }

 private:
  Result<void> WriteLocked(std::span<const char> data) {
    Result<void> r;
    {
      MutexLock lock(lock_);
      r = WriteAt(fd_, data, next_, path_);
    }
    next_ += static_cast<int64_t>(data.size());
    return r;
  }

  int fd_;
  const std::string& path_;
  Mutex& lock_;
  int64_t next_;  // the file offset of the next byte not yet written
  const bool gather_;
  std::optional<PooledBlock> block_;
  size_t used_ = 0;
};

// The first byte of a "Content-Range: bytes <first>-<last>/<total>" header, or -1.
int64_t ContentRangeStart(const httputils::Headers& headers) {
  long long first = -1, last = -1;
  std::string value = headers.Get("Content-Range");
  if (std::sscanf(value.c_str(), "bytes %lld-%lld", &first, &last) != 2) return -1;
  return first;
}

// Why an answer cannot be written at the part's offset, if it cannot: a storage (or a cache in
// between) that ignores or shifts the range would otherwise put the object's first bytes over
// another part's bytes.
std::optional<Error> RangeMismatch(const FilePart& part, const httputils::Response& resp,
                                   int64_t expected) {
  if (part.Range.Length <= 0) return std::nullopt;
  if (resp.StatusCode == 206) {
    int64_t first = ContentRangeStart(resp.Header);
    if (first == part.Range.Offset) return std::nullopt;
    return Error(Sprintf("[206] the answer starts at byte %lld, not at the part's byte %lld",
                         static_cast<long long>(first), static_cast<long long>(part.Range.Offset)));
  }
  if (part.Range.Offset == 0 && expected <= part.Range.Length) return std::nullopt;
  return Error(Sprintf("[%d] the answer ignores the range %s", resp.StatusCode,
                       httputils::ToRangeHeader(part.Range).c_str()));
}

// Bytes between two looks at the free space of the file's volume while an answer arrives.
constexpr int64_t kSpaceCheckInterval = 64 << 20;

// Why writing on must stop: the volume that holds `fd` has less than one interval left.
std::optional<Error> LowOnSpace(int fd) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  const auto free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  if (free >= kSpaceCheckInterval) return std::nullopt;
  return Error("Not enough space available on the hard drive");
}

// The download direction: a ranged GET whose answer, once its status, range and length fit the
// part, is written at the part's offset; the part is complete when all its bytes are in the file.
// A write the local file refuses (a full or read-only volume, a quota) fails the file at once with
// the system's reason: trying again would only fill the job log while the job never ends.
class DownloadPartRequest : public PartRequest {
 public:
  using PartRequest::PartRequest;

 private:
  // Never written through a link at the file's name. A file the planner made is never made
  // again: the job may end and remove it at any moment, even after the part's context was checked.
  Result<DescriptorPtr> OpenFile() override {
    const int create = part().FileMadeByPlanner ? 0 : O_CREAT;
    const int fd = ::open(part().Path.c_str(), O_RDWR | create | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return Fail(SystemError("open", part().Path, errno));
    return std::make_shared<const Descriptor>(fd);
  }

  Result<httputils::Request> NewRequest(const ContextPtr& context) override {
    return httputils::CreateHTTPGetRequest(context, part().URL, part().Range);
  }

  Result<httputils::Writer> OnAnswer(const httputils::Response& answer) override {
    const int64_t expected = httputils::GetContentLength(answer.Header, part().Range.Length);
    SetSizes(expected, httputils::GetTotalContentLength(answer.Header));
    if ((rejected_ = RangeMismatch(part(), answer, expected))) return httputils::Writer();
    // A whole object of unknown size whose answer announces no length has no bound at all.
    if (part().Range.Length <= 0 && !part().SkipDownloadValidation &&
        answer.Header.Get("Content-Length").empty()) {
      rejected_ = Error(Sprintf("[%d] the answer announces no length for a file of unknown size",
                                answer.StatusCode));
      return httputils::Writer();
    }
    ReportStarted();
    blocks_.emplace(fd(), part().Path, part().Range.Offset, part().Range.Length);
    return CountedSink([this](std::span<const char> data) { return WriteToFile(data); });
  }

  Result<void> WriteToFile(std::span<const char> data) {
    const int64_t after = received_ + static_cast<int64_t>(data.size());
    // Capped at the part's range, or for a whole object at its announced length.
    const int64_t cap = part().Range.Length > 0 ? part().Range.Length : Expected();
    if (cap > 0 && after > cap) {
      return FailBody(PartFailure::kValidation, false,
                      Error(Sprintf("Downloaded more than the part's %lld bytes",
                                    static_cast<long long>(cap))));
    }
    if (after >= nextSpaceCheck_) {
      nextSpaceCheck_ = after + kSpaceCheckInterval;
      if (auto low = LowOnSpace(fd())) return FailBody(PartFailure::kCopy, true, *low);
    }
    if (auto w = blocks_->Write(data); !w) return FailBody(PartFailure::kCopy, true, w.error());
    received_ += static_cast<int64_t>(data.size());
    return {};
  }

  Result<int64_t> Finish() override {
    if (rejected_) return Fail(Failure(PartFailure::kStorageError, true, *rejected_));
    if (blocks_) {
      if (auto w = blocks_->Flush(); !w) {
        return Fail(Failure(PartFailure::kCopy, true, w.error()));
      }
    }
    if (!part().SkipDownloadValidation && received_ != Expected()) {
      return Fail(Failure(
          PartFailure::kValidation, false,
          Error(Sprintf("Downloaded bytes: %lld | expected bytes: %lld",
                        static_cast<long long>(received_), static_cast<long long>(Expected())))));
    }
    return received_;
  }

  std::optional<Error> rejected_;  // the answer does not fit the part's range
  std::optional<BlockWriter> blocks_;
  int64_t received_ = 0;
  int64_t nextSpaceCheck_ = kSpaceCheckInterval;
};

constexpr PartRequest::Direction kDownload{TransferType::Download, State::Downloading,
                                           "no data received for ", false};

}  // namespace

void DownloadFilePartWith(const httputils::HTTPClientPtr& client,
                          const std::shared_ptr<FilePart>& part,
                          const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress) {
  DownloadPartRequest(kDownload, client, part, pool, std::move(progress)).Run();
}

}  // namespace tandrel::transfer
