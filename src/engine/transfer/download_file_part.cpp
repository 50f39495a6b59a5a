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
#include <mutex>
#include <optional>
#include <string>

#include "common/block_pool.h"
#include "common/format.h"
#include "engine/httputils/httputils.h"
#include "engine/transfer/check_s3_response_error.h"
#include "engine/transfer/errors.h"
#include "engine/transfer/part_transfer.h"
#include "engine/transfer/part_transfer_internal.h"
#include "engine/transfer/progress_read_writer.h"
#include "engine/transfer/stall_timer.h"

namespace tandrel::transfer {

namespace {

using detail::sendFailure;

// Writes all of `data` at `offset`.
Result<void> writeAt(int fd, std::span<const char> data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::systemError("write", path, errno));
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
std::mutex& fileWriteLock(const std::string& path) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(path) % stripes.size()];
}

// Writes a part's bytes at its offset under the file's write lock. A part of at least a block
// gathers its bytes into a pooled block and writes them in pieces that end on kWriteBlock
// boundaries of the file; a smaller part (usually a whole small file, its only writer) writes
// what comes at once. Flush writes what is left; bytes not flushed are not in the file.
class blockWriter {
 public:
  blockWriter(int fd, const std::string& path, int64_t offset, int64_t length)
      : fd_(fd),
        path_(path),
        lock_(fileWriteLock(path)),
        next_(offset),
        gather_(length <= 0 || length >= kWriteBlock) {}

  Result<void> Write(std::span<const char> data) {
    if (!gather_) return writeLocked(data);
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
    auto r = writeLocked(std::span<const char>(block_->data(), used_));
    used_ = 0;
    return r;
  }

 private:
  Result<void> writeLocked(std::span<const char> data) {
    Result<void> r;
    {
      std::lock_guard lock(lock_);
      r = writeAt(fd_, data, next_, path_);
    }
    next_ += static_cast<int64_t>(data.size());
    return r;
  }

  int fd_;
  const std::string& path_;
  std::mutex& lock_;
  int64_t next_;  // the file offset of the next byte not yet written
  const bool gather_;
  std::optional<PooledBlock> block_;
  size_t used_ = 0;
};

// The first byte of a "Content-Range: bytes <first>-<last>/<total>" header, or -1.
int64_t contentRangeStart(const httputils::Headers& headers) {
  long long first = -1, last = -1;
  std::string value = headers.Get("Content-Range");
  if (std::sscanf(value.c_str(), "bytes %lld-%lld", &first, &last) != 2) return -1;
  return first;
}

// Why an answer cannot be written at the part's offset, if it cannot: a storage (or a cache in
// between) that ignores or shifts the range would otherwise put the object's first bytes over
// another part's bytes.
std::optional<Error> rangeMismatch(const FilePart& part, const httputils::Response& resp,
                                   int64_t expected) {
  if (part.Range.Length <= 0) return std::nullopt;
  if (resp.StatusCode == 206) {
    int64_t first = contentRangeStart(resp.Header);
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
std::optional<Error> lowOnSpace(int fd) {
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  const auto free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  if (free >= kSpaceCheckInterval) return std::nullopt;
  return Error("Not enough space available on the hard drive");
}

}  // namespace

void downloadFilePartWith(const httputils::HTTPClientPtr& client,
                          const std::shared_ptr<FilePart>& part,
                          const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress) {
  if (!part) return;
  const ContextPtr partCtx = part->Context ? part->Context : Context::Background();
  const TimingPtr timing = part->timing();
  // A part of a file that has already ended (canceled, refused) opens nothing: the file's
  // temporary file may be removed by now. Its task's return releases it.
  if (partCtx->Done()) return;

  // Never written through a link at the file's name. A file the planner made is never made
  // again: the job may end and remove it at any moment, even after the check above.
  const int create = part->FileMadeByPlanner ? 0 : O_CREAT;
  detail::fileHandle file(
      ::open(part->Path.c_str(), O_RDWR | create | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (file.get() < 0) {
    sendFailure(progress, *part, TransferType::Download, PartFailure::kLocalFile, true,
                detail::systemError("open", part->Path, errno));
    return;
  }

  // The request ends with the part, or earlier when the stall timer fires.
  auto [requestCtx, endRequest] = Context::WithCancel(partCtx);
  auto request = httputils::CreateHTTPGetRequest(requestCtx, part->URL, part->Range);
  if (!request) {
    sendFailure(progress, *part, TransferType::Download, PartFailure::kRequest, true,
                request.error());
    endRequest();
    return;
  }

  int status = 0;
  std::string errorBody;
  int64_t expected = part->Range.Length;
  int64_t fileSize = 0;
  int64_t received = 0;
  bool bodyStarted = false;
  std::optional<Error> rejected;  // the answer does not fit the part's range
  std::optional<Error> overrun;   // more bytes came than the part covers
  std::optional<stallTimer> stall;

  progressReadWriter counter(
      nullptr,
      [&](int64_t total) {
        if (!partCtx->Done()) {
          progress.Send(
              NewPartProgress(*part, total, expected, fileSize, std::nullopt, State::Downloading));
        }
      },
      timing->partProgressInterval, [timing] { return timing->Now(); });

  blockWriter blocks(file.get(), part->Path, part->Range.Offset, part->Range.Length);
  int64_t nextSpaceCheck = kSpaceCheckInterval;
  std::optional<Error> noSpace;  // the disk filled up while bytes arrived
  httputils::Writer toFile = [&](std::span<const char> data) -> Result<void> {
    const int64_t after = received + static_cast<int64_t>(data.size());
    // Capped at the part's range, or for a whole object at its announced length.
    const int64_t cap = part->Range.Length > 0 ? part->Range.Length : expected;
    if (cap > 0 && after > cap) {
      overrun = Error(Sprintf("Downloaded more than the part's %lld bytes",
                              static_cast<long long>(cap)));
      return std::unexpected(*overrun);
    }
    if (after >= nextSpaceCheck) {
      nextSpaceCheck = after + kSpaceCheckInterval;
      if ((noSpace = lowOnSpace(file.get()))) return std::unexpected(*noSpace);
    }
    if (auto w = blocks.Write(data); !w) return w;
    received += static_cast<int64_t>(data.size());
    stall->Touch();
    return counter.Write(data);
  };

  auto onResponse = [&](const httputils::Response& resp) -> Result<httputils::Writer> {
    status = resp.StatusCode;
    if (status >= 400) return detail::collectUpTo(errorBody, detail::kMaxErrorBody);
    expected = httputils::GetContentLength(resp.Header, part->Range.Length);
    fileSize = httputils::GetTotalContentLength(resp.Header);
    if ((rejected = rangeMismatch(*part, resp, expected))) return httputils::Writer();
    // A whole object of unknown size whose answer announces no length has no bound at all.
    if (part->Range.Length <= 0 && !part->SkipDownloadValidation &&
        resp.Header.Get("Content-Length").empty()) {
      rejected = Error(Sprintf("[%d] the answer announces no length for a file of unknown size",
                               resp.StatusCode));
      return httputils::Writer();
    }
    progress.Send(NewPartProgress(*part, 0, expected, fileSize, std::nullopt, State::Started));
    stall->Touch();
    bodyStarted = true;
    if (!pool) return toFile;
    return pool->WrapWriter(requestCtx, toFile);
  };

  // From the start: a server that accepts the request and then says nothing frees the slot.
  stall.emplace(timing->partStallTimeout, endRequest);
  auto resp = client->Do(*request, onResponse);
  bool stalled = stall && stall->Fired();
  if (stall) stall->Stop();
  endRequest();

  if (!resp && noSpace) {
    sendFailure(progress, *part, TransferType::Download, PartFailure::kCopy, true, *noSpace);
    return;
  }
  if (!resp) {
    Error cause = stalled ? Error("no data received for " + FormatDuration(stall->Timeout()))
                          : resp.error();
    if (overrun) {
      sendFailure(progress, *part, TransferType::Download, PartFailure::kValidation, false,
                  *overrun);
    } else if (bodyStarted) {
      sendFailure(progress, *part, TransferType::Download, PartFailure::kCopy, false,
                  std::move(cause));
    } else {
      sendFailure(progress, *part, TransferType::Download, PartFailure::kNoResponse, false,
                  std::move(cause));
    }
    return;
  }
  if (S3ResponseCheck check = checkS3ResponseError(status, errorBody); check.err) {
    if (check.err->Is(URLExpiredError())) part->HasExpiredURL = true;
    sendFailure(progress, *part, TransferType::Download, PartFailure::kStorageError, check.isFatal,
                *check.err);
    return;
  }
  if (rejected) {
    sendFailure(progress, *part, TransferType::Download, PartFailure::kStorageError, true,
                *rejected);
    return;
  }
  if (auto w = blocks.Flush(); !w) {
    sendFailure(progress, *part, TransferType::Download, PartFailure::kCopy, false, w.error());
    return;
  }
  if (!part->SkipDownloadValidation && received != expected) {
    sendFailure(progress, *part, TransferType::Download, PartFailure::kValidation, false,
                Error(Sprintf("Downloaded bytes: %lld | expected bytes: %lld",
                              static_cast<long long>(received), static_cast<long long>(expected))));
    return;
  }
  progress.Send(
      NewPartProgress(*part, received, expected, fileSize, std::nullopt, State::Complete));
}

}  // namespace tandrel::transfer
