/*
 * Turns a download's media selection into a job file, cuts it into byte-range parts and checks
 * what was written. NewFile settles the size, probing the storage when the record gave none. The
 * job then calls InitParts for the parts, HandleProgress for each report, verify once all parts
 * are in, and finish to give a temporary file its final name. tempPath_, replace_ and reuse_ must
 * be set before the file joins its job, because InitParts and the cleanup read them unlocked.
 * finalized_ is shared between finish and the cleanup callback.
 */
#include "engine/download/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <set>
#include <utility>

#include "common/format.h"
#include "engine/download/local_path.h"
#include "engine/fileutils/fileutils.h"
#include "engine/httputils/header.h"
#include "engine/httputils/httputils.h"

namespace tandrel::download {

using transfer::ByteRange;
using transfer::FilePart;
using transfer::PartProgress;
using transfer::State;

namespace {

bool IsOriginalResolution(const std::string& resolution) {
  return resolution.empty() || resolution == "original";
}

// Rounds up for positive operands: CeilDiv(41943041, 20971520) is 2 plus 1 for the remainder, so
// 3.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

PartLayout PartLayoutFor(int64_t size, bool watermarked) {
  if (size < 1 || watermarked) return {1, kPartSize};
  PartLayout l{CeilDiv(size, kPartSize), kPartSize};
  // For example, 32212254720 bytes would need 1536 parts of 20 MiB, so the file becomes 1000 parts
  // of ceil(32212254.72) = 32212255 bytes, and the last one is shorter.
  if (l.Count > kMaxParts) l = {kMaxParts, CeilDiv(size, kMaxParts)};
  return l;
}

ByteRange CalculatePartByteRange(int64_t size, int64_t partSize, int64_t index) {
  if (size < 1) return {0, 0};
  const int64_t offset = partSize * index;
  // The length is the rest of the file, capped at partSize and never below 1: with size 52428800
  // and partSize 20971520, part 2 starts at 41943040 and is 10485760 long.
  return {offset, std::max<int64_t>(1, std::min(size - offset, partSize))};
}

// A checksum is kept only for originals, so proxies are checked by size alone. Only a video
// watermarked for the session is treated as watermarked.
File::File(const FileSource& src, int64_t size, std::string path, std::string jobID)
    : transfer::File(src.AssetID, std::move(jobID), std::filesystem::path(path).filename().string(),
                     path, size, transfer::TransferType::Download),
      xxHash_(IsOriginalResolution(src.Resolution) ? src.Checksum : ""),
      isWatermarked_(src.IsVideo && src.IsSessionWatermarked),
      resolution_(src.Resolution),
      updated_(src.Updated),
      renew_(src.Renew),
      URL_(src.URL) {
  SetAssetID(src.AssetID);
}

std::string File::URL() const {
  MutexLock lock(urlMu_);
  return URL_;
}

void File::UseTemporaryFile(std::string tempPath, bool replace) {
  tempPath_ = std::move(tempPath);
  replace_ = replace;
}

std::string File::WritePath() const { return tempPath_.empty() ? Path() : tempPath_; }

void File::RemoveTemporaryFileWhenDone() {
  auto ctx = Ctx();
  if (tempPath_.empty() || !ctx) return;
  // The lambda captures the path and the shared flag by value, so it reads neither from the File.
  // It unlinks only when finish never stored true.
  ctx->AfterFunc([temp = tempPath_, finalized = finalized_] {
    if (!finalized->load()) ::unlink(temp.c_str());
  });
}

void File::ReuseParts(std::set<std::pair<int64_t, int64_t>> ranges) { reuse_ = std::move(ranges); }

void File::MarkAlreadyHere() {
  const int64_t size = Size();
  PartProgress done;
  done.ID = ID() + "@0";
  done.FileID = ID();
  done.JobID = JobID();
  done.Bytes = done.TotalBytes = done.TotalFileBytes = size;
  done.State = State::Complete;
  RecordPartReport(done);
  SetState(xxHash_.empty() ? State::Complete : State::Verified);
  SetReusedBytes(size);
}

std::vector<std::shared_ptr<FilePart>> File::InitParts() {
  const int64_t size = Size();
  // Reused once: another attempt of the whole file fetches every byte again.
  const auto reuse = std::exchange(reuse_, {});
  // Truncating is skipped while parts are reused, because their bytes live in this file.
  // O_NOFOLLOW refuses to open through a symlink, and an open that fails is ignored.
  if (!tempPath_.empty() && reuse.empty()) {
    // Another attempt starts from an empty file; only a file this download created is opened.
    int fd = ::open(tempPath_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  const PartLayout layout = PartLayoutFor(size, isWatermarked_);
  const std::string url = URL();
  std::vector<std::shared_ptr<FilePart>> parts;
  parts.reserve(static_cast<size_t>(layout.Count));
  for (int64_t i = 0; i < layout.Count; ++i) {
    // A watermarked file is fetched whole: its size is only known once its bytes arrived.
    ByteRange range =
        isWatermarked_ ? ByteRange{0, 0} : CalculatePartByteRange(size, layout.PartSize, i);
    auto part = transfer::NewFilePart(*this, url, range, i);
    part->Path = WritePath();
    part->FileMadeByPlanner = !tempPath_.empty();
    part->SkipDownloadValidation = isWatermarked_;
    SetPartProgress(
        transfer::NewPartProgress(*part, 0, range.Length, size, std::nullopt, State::Pending));
    parts.push_back(std::move(part));
  }
  // Every part is registered first, so that the reused ones finishing cannot make the file
  // parts-complete before the last part is counted.
  int64_t reused = 0;
  if (!reuse.empty() && !isWatermarked_) {
    // A part is reused only when its (offset, length) matches a kept range exactly. It leaves the
    // returned list with a complete report: kept ranges of the first two 20 MiB parts of a 50 MiB
    // file leave only part 2 to fetch, with 41943040 bytes reused.
    std::erase_if(parts, [&](const std::shared_ptr<FilePart>& part) {
      if (!reuse.contains({part->Range.Offset, part->Range.Length})) return false;
      RecordPartReport(transfer::NewPartProgress(*part, part->Range.Length, part->Range.Length,
                                                 size, std::nullopt, State::Complete));
      reused += part->Range.Length;
      return true;
    });
  }
  // This also resets the reused count to 0 on later attempts, since reuse_ was emptied above.
  SetReusedBytes(reused);
  return parts;
}

bool File::HandleProgress(const PartProgress& progress) {
  const int64_t size = Size();
  // A watermarked file's size is not known ahead, so it grows to the largest byte count reported.
  if (isWatermarked_ && size < progress.Bytes) SetSize(progress.Bytes);
  if (progress.State == State::Started && !isWatermarked_) {
    int64_t total = progress.TotalFileBytes;
    // A file of unknown size is one whole-object part: the answer's length is the size.
    if (total == 0 && size < 1) total = progress.TotalBytes;
    if (total != 0 && total != size) SetSize(total);
  }
  // The state becomes Complete only when RecordPartReport reports the last part finished;
  // otherwise the call returns false.
  if (!RecordPartReport(progress)) return false;
  SetState(State::Complete);
  return true;
}

std::optional<ByteRange> File::WrittenRange(const PartProgress& report) const {
  const int64_t size = Size();
  const PartLayout layout = PartLayoutFor(size, isWatermarked_);
  const auto at = report.ID.rfind('@');
  if (layout.Count < 2 || at == std::string::npos || report.ID.compare(0, at, ID()) != 0) {
    return std::nullopt;
  }
  int64_t index = -1;
  const char* first = report.ID.data() + at + 1;
  const char* last = report.ID.data() + report.ID.size();
  // The whole tail must parse as a number, so "id@3x" is rejected.
  if (auto [end, ec] = std::from_chars(first, last, index); ec != std::errc() || end != last) {
    return std::nullopt;
  }
  if (index < 0 || index >= layout.Count) return std::nullopt;
  // For "id@3" on a 104857600-byte file, the layout has 5 parts and the range is offset 62914560,
  // length 20971520.
  const ByteRange range = CalculatePartByteRange(size, layout.PartSize, index);
  // A report of bytes other than the range's (the size changed under it) proves nothing.
  if (report.Bytes != range.Length) return std::nullopt;
  return range;
}

Result<void> File::finish() {
  if (tempPath_.empty()) return {};
  auto ctx = Ctx();
  // A canceled download keeps its temporary name, which RemoveTemporaryFileWhenDone then deletes.
  if (ctx && ctx->Done()) return Fail("The download was canceled");
  if (auto r = MoveToFinalName(tempPath_, Path(), replace_); !r) {
    return Fail("The downloaded file can not take its name: " + r.error().Message());
  }
  // Once this is set, the cleanup callback leaves the file alone.
  finalized_->store(true);
  return {};
}

Result<std::string> File::verify() {
  if (isWatermarked_) return std::string();
  const std::string path = WritePath();
  auto localSize = fileutils::GetFileSize(path);
  if (!localSize) return Fail(localSize.error());
  // Size is checked before the hash, so a short file fails without being hashed.
  if (*localSize != Size()) {
    return Fail(Sprintf("The downloaded file size mismatches: %lld | Expected: %lld",
                        static_cast<long long>(*localSize), static_cast<long long>(Size())));
  }
  if (xxHash_.empty()) return std::string();
  auto hash = fileutils::XXHash(path);
  if (!hash) return Fail(hash.error());
  if (*hash != xxHash_) {
    return Fail(Sprintf("The downloaded file xxHash checksum mismatches: %s | Expected: %s",
                        hash->c_str(), xxHash_.c_str()));
  }
  SetState(State::Verified);
  return *hash;
}

Result<void> File::RenewPartURL(FilePart& part, const std::shared_ptr<client::TandrelClient>& c) {
  MutexLock lock(urlMu_);
  // Parts that expired together: the first one fetches, the others take its URL.
  if (part.URL == URL_) {
    if (!renew_) return Fail("The download URL has expired and can not be renewed");
    auto fresh = renew_(Ctx(), c);
    if (!fresh) return Fail(fresh.error());
    URL_ = std::move(*fresh);
  }
  part.HasExpiredURL = false;
  part.URL = URL_;
  return {};
}

Result<std::shared_ptr<File>> NewFile(const FileSource& src, std::string path, std::string jobID) {
  if (src.URL.empty()) return Fail("❗️ " + src.URLError);
  int64_t size = src.Size;
  // A failed probe leaves the size as the record gave it, so the file is fetched as one
  // whole-object part.
  if (size < 1 && src.Probe) {
    // No job context: the probe belongs to planning, which the job's end does not stop.
    if (auto headers = httputils::GetHeader(nullptr, src.URL, *src.Probe)) {
      size = httputils::GetTotalContentLength(*headers);
    }
  }
  return std::make_shared<File>(src, size, std::move(path), std::move(jobID));
}

}  // namespace tandrel::download
