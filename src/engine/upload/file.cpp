/*
 * Upload-side file item: it splits the file into one byte range per upload URL the service gave,
 * requests the file's asset record, follows the service's upload status, and afterwards checks
 * that what went up matches the local file. Parts read through the file itself (NewPart), so every
 * reader shares one descriptor, which Open checks against the identity recorded when the file was
 * listed. mutex_ guards the MIME type, parent IDs, asset record, local hash and verification
 * state; sourceMu_ guards only the shared descriptor. InitParts needs an asset record holding
 * URLs, UpdateUploadStatus stamps the confirmation time that ChecksumTimeoutAt counts from, and
 * TryVerify runs at most once until ResetForRetry.
 */
#include "engine/upload/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "common/without_cancel.h"
#include "engine/api/assets.h"
#include "engine/fileutils/fileutils.h"
#include "engine/upload/mime.h"

namespace tandrel::upload {

using transfer::State;

// Offsets follow URL order, and every part but the last has the same length. For example,
// 10,000,001 bytes over 3 URLs gives share 3,333,334 (10,000,001 / 3 = 3,333,333, remainder 2),
// and so the ranges {0, 3,333,334}, {3,333,334, 3,333,334} and {6,666,668, 3,333,333}, as long as
// kMinPartSize is no more than the share.
Result<std::vector<transfer::ByteRange>> UploadPartRanges(int64_t size, size_t urlCount) {
  if (urlCount == 0) return Fail("The service gave no upload URLs for the file");
  const auto n = static_cast<int64_t>(urlCount);
  // A single URL takes the whole file, so the least part size is not checked here, and any size
  // (even 0) is accepted.
  if (n == 1) return std::vector<transfer::ByteRange>{{0, size}};
  // ceil(size / n) in integers: a double loses precision above 2^53 bytes.
  const int64_t share = size / n + (size % n != 0 ? 1 : 0);
  if (share < kMinPartSize) {
    return Fail(Sprintf("The service gave %lld upload URLs for a file of %lld bytes: parts would "
                        "be below the least part size of %lld bytes",
                        static_cast<long long>(n), static_cast<long long>(size),
                        static_cast<long long>(kMinPartSize)));
  }
  std::vector<transfer::ByteRange> ranges;
  ranges.reserve(urlCount);
  for (int64_t i = 0; i < n - 1; ++i) ranges.push_back({i * share, share});
  // The last part takes the remainder, so it is never longer than share.
  ranges.push_back({(n - 1) * share, size - (n - 1) * share});
  return ranges;
}

// Sizes up to kSlowThroughputMaxSize are timed at kSlowThroughput, larger ones at kFastThroughput.
// The result is ceil(size / throughput + kChecksumBufferSeconds).
int64_t ChecksumTimeoutSeconds(int64_t size) {
  const double throughput =
      static_cast<double>(size <= kSlowThroughputMaxSize ? kSlowThroughput : kFastThroughput);
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(size) / throughput + kChecksumBufferSeconds));
}

// Scans backwards and stops at the first path separator, so only the last component counts:
// "dir/a.tar.gz" gives ".gz", "dir.x/file" gives "", and ".bashrc" gives ".bashrc" itself, dot
// included.
std::string PathExtension(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return "";
    if (path[i] == '.') return path.substr(i);
  }
  return "";
}

// The listed size, modification time, identity and link flag are kept as they were read at listing
// time; Open and CheckLocalFile compare the file against them later.
File::File(std::string id, std::string jobID, std::string path, const EntryInfo& info,
           std::string mimeType)
    : transfer::File(std::move(id), std::move(jobID), info.Name, path, info.Size,
                     transfer::TransferType::Upload),
      extension_(PathExtension(path)),
      listedSize_(info.Size),
      listedModifiedNs_(info.ModifiedNs),
      listedIdentity_(info.Identity),
      followLink_(info.NamedByLink),
      mimeType_(std::move(mimeType)) {}

// The MIME type is left to the constructor's default; DetectContentType fills it in when it is
// empty.
std::shared_ptr<File> NewFile(const std::string& path, const std::string& jobID,
                              const EntryInfo& info) {
  return std::make_shared<File>(NewItemID(), jobID, path, info);
}

EntryInfo File::Listed() const {
  return EntryInfo{Name(), listedSize_, listedModifiedNs_, listedIdentity_, followLink_};
}

// open_ is weak: while any part or checksum still holds the descriptor, every caller gets that
// same one. After all holders drop it, the next call opens the path again and checks its identity
// again. sourceMu_ makes concurrent first callers share a single open.
Result<transfer::DescriptorPtr> File::Open() const {
  MutexLock lock(sourceMu_);
  if (auto open = open_.lock()) return open;
  // No file has inode 0: a zero identity was never read.
  const auto identity = listedIdentity_ == transfer::FileIdentity{}
                            ? std::nullopt
                            : std::optional<transfer::FileIdentity>(listedIdentity_);
  auto opened = transfer::OpenLocalSource(Path(), identity, followLink_);
  if (opened) open_ = *opened;
  return opened;
}

Result<void> File::DetectContentType() {
  // A type already set, whether detected or given, is never detected again.
  if (!MimeType().empty()) return {};
  auto fd = Open();
  if (!fd) return Fail(fd.error());
  auto type = DetectMimeTypeOf((*fd)->get(), Path());
  if (!type) return Fail(type.error());
  MutexLock lock(mutex_);
  mimeType_ = std::move(*type);
  return {};
}

std::string File::MimeType() const {
  MutexLock lock(mutex_);
  return mimeType_;
}

std::shared_ptr<transfer::FilePart> File::NewPart(std::string url, transfer::ByteRange range,
                                                  int64_t index) const {
  auto part = transfer::NewFilePart(*this, std::move(url), range, index);
  part->MimeType = MimeType();
  // The part keeps its file alive while it reads through it.
  part->Source = std::shared_ptr<const transfer::LocalSource>(shared_from_this(), this);
  return part;
}

Result<api::Asset> File::RequestAsset(const client::ClientPtr& c) {
  ContextPtr ctx = Ctx();
  // Cancellation is checked only before the request is sent.
  if (!ctx || ctx->Done()) return Fail("File is canceled");
  api::Asset record;
  record.Name = Name();
  record.Type = api::kAssetTypeFile;
  record.Filesize = Size();
  record.Filetype = MimeType();
  // Once sent, the request runs to its answer (bounded by the client's timeouts): the service
  // may make the record although the file is canceled meanwhile, and only the answer names it.
  return api::CreateAsset(WithoutCancel(ctx), record, ParentAssetID(),
                          CreateRequestClient(c));
}

// The base progress plus the upload-only fields: MIME type and extension.
transfer::ItemProgress File::GetItemProgress() {
  transfer::ItemProgress p = transfer::File::GetItemProgress();
  p.MimeType = MimeType();
  p.Extension = extension_;
  return p;
}

void File::Destroy() {
  // Clears the record and, through SetAsset, the asset ID before the base teardown.
  SetAsset(std::nullopt);
  transfer::File::Destroy();
}

std::string File::ParentID() const {
  MutexLock lock(mutex_);
  return parentID_;
}

void File::SetParentID(std::string id) {
  MutexLock lock(mutex_);
  parentID_ = std::move(id);
}

std::string File::ParentAssetID() const {
  MutexLock lock(mutex_);
  return parentAssetID_;
}

void File::SetParentAssetID(std::string id) {
  MutexLock lock(mutex_);
  parentAssetID_ = std::move(id);
}

std::optional<api::Asset> File::Asset() const {
  MutexLock lock(mutex_);
  if (!asset_) return std::nullopt;
  return *asset_;
}

void File::SetAsset(std::optional<api::Asset> asset) {
  // The ID is read first because the asset is moved into asset_ just below; a cleared asset gives
  // an empty ID. SetAssetID runs after mutex_ is released.
  std::string id = asset ? asset->ID : "";
  {
    MutexLock lock(mutex_);
    asset_ = asset ? std::make_unique<api::Asset>(std::move(*asset)) : nullptr;
  }
  SetAssetID(std::move(id));
}

bool File::IsUploadConfirmed() const {
  MutexLock lock(mutex_);
  return asset_ && asset_->IsCompleted();
}

// A failed or canceled file counts as complete. Otherwise every part must be done and the
// service's record must say the upload is completed.
bool File::IsComplete() const {
  if (IsFailed()) return true;
  ContextPtr ctx = Ctx();
  if (!ctx || ctx->Done()) return true;
  return IsPartsComplete() && IsUploadConfirmed();
}

// The local hash is kept, so CalculateChecksum skips rehashing on the retry; only the verification
// flag, the confirmation time, the record and the state go back.
void File::ResetForRetry() {
  {
    MutexLock lock(mutex_);
    isVerified_ = false;
    uploadConfirmedAt_ = {};
  }
  SetAsset(std::nullopt);
  SetState(State::Pending);
}

Result<std::vector<std::shared_ptr<transfer::FilePart>>> File::InitParts() {
  std::vector<std::string> urls;
  {
    MutexLock lock(mutex_);
    if (!asset_) return Fail("The file has no asset at the service");
    // The URLs are copied under the lock; the parts are built after it is released.
    urls = asset_->UploadURLs;
  }
  const int64_t size = Size();
  auto ranges = UploadPartRanges(size, urls.size());
  if (!ranges) return Fail(ranges.error());
  std::vector<std::shared_ptr<transfer::FilePart>> parts;
  parts.reserve(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    auto part = NewPart(std::move(urls[i]), (*ranges)[i], static_cast<int64_t>(i));
    // Each part starts with a progress entry at 0 of its own length, Pending, before any byte
    // moves.
    SetPartProgress(transfer::NewPartProgress(*part, 0, part->Range.Length, size, std::nullopt,
                                              State::Pending));
    parts.push_back(std::move(part));
  }
  return parts;
}

// The first call only stamps the start and returns false. The test is strictly greater and never
// moves the stamp, so the caller must call SetLastSentProgress. With a 1 s interval: t0 gives
// false, t0+1 s gives false, t0+1.5 s gives true until the stamp is moved.
bool File::CanSendUploadProgress(Duration interval) {
  MutexLock lock(mutex_);
  const auto now = timing()->Now();
  if (lastSentProgress_ == Clock::time_point{}) lastSentProgress_ = now;
  return now - lastSentProgress_ > interval;
}

void File::SetLastSentProgress(Clock::time_point t) {
  MutexLock lock(mutex_);
  lastSentProgress_ = t;
}

Result<void> File::CalculateChecksum() {
  ContextPtr ctx = Ctx();
  // Skipped when canceled or when a hash is already known; hashing runs outside mutex_.
  if (!ctx || ctx->Done() || !XXHash().empty()) return {};
  auto hash = [&]() -> Result<std::string> {
    auto fd = Open();
    if (!fd) return Fail(fd.error());
    return fileutils::XXHashOf((*fd)->get(), Path());
  }();
  MutexLock lock(mutex_);
  if (!hash) {
    // The failure is stored, so CanVerify stops waiting for a hash that will not come, and the
    // size decides instead.
    xxHashErr_ = hash.error();
    return Fail(hash.error());
  }
  xxHash_ = *hash;
  xxHashErr_.reset();
  return {};
}

std::string File::XXHash() const {
  MutexLock lock(mutex_);
  return xxHash_;
}

std::optional<Error> File::XXHashErr() const {
  MutexLock lock(mutex_);
  return xxHashErr_;
}

// The caller holds mutex_. Only the checksum and the completed and failed times are taken; URLs
// and every other field of an existing record stay. Without a record, an empty one is made first.
void File::TakeUploadStatusLocked(const api::Asset& status) {
  if (!asset_) asset_ = std::make_unique<api::Asset>();
  asset_->Checksums.XXHash = status.Checksums.XXHash;
  asset_->UploadCompletedAt = status.UploadCompletedAt;
  asset_->UploadFailedAt = status.UploadFailedAt;
}

void File::UpdateUploadStatus(const api::Asset& status) {
  MutexLock lock(mutex_);
  TakeUploadStatusLocked(status);
  // The state only moves forward to Complete, and the confirmation time is stamped once, on that
  // step; ChecksumTimeoutAt counts from it.
  if (status.IsCompleted() && GetState() < State::Complete) {
    SetState(State::Complete);
    uploadConfirmedAt_ = timing()->Now();
  }
}

void File::TakeRealtimeRecord(const api::Asset& record) {
  // Before all parts are done, a completed record is stored but does not advance the state. The
  // check runs before locking because UpdateUploadStatus takes mutex_ itself.
  if (transfer::IsAllPartsDone(GetState())) return UpdateUploadStatus(record);
  MutexLock lock(mutex_);
  TakeUploadStatusLocked(record);
}

Clock::time_point File::UploadConfirmedAt() const {
  MutexLock lock(mutex_);
  return uploadConfirmedAt_;
}

Clock::time_point File::ChecksumTimeoutAt(const UploadTiming& timing) const {
  const auto seconds = std::chrono::duration<double>(
      static_cast<double>(ChecksumTimeoutSeconds(Size())) * timing.checksumScale);
  return UploadConfirmedAt() + std::chrono::duration_cast<Duration>(seconds);
}

bool File::CanVerify() const {
  MutexLock lock(mutex_);
  return CanVerifyLocked();
}

bool File::CanVerifyLocked() const {
  if (!asset_) return false;
  // A local hash that failed is not waited for: the size decides then.
  const bool localKnown = !xxHash_.empty() || xxHashErr_.has_value();
  // Verification waits until the service has a hash and the local hash is known or has failed. It
  // also needs the file not yet verified, its state below Verified and the file not failed.
  return !asset_->Checksums.XXHash.empty() && localKnown && !isVerified_ &&
         GetState() < State::Verified && !IsFailed();
}

void File::SetLocalHashForTesting(std::string hash, std::optional<Error> err) {
  MutexLock lock(mutex_);
  xxHash_ = std::move(hash);
  xxHashErr_ = std::move(err);
}

bool File::IsVerificationComplete() const {
  MutexLock lock(mutex_);
  return isVerified_;
}

std::optional<Verification> File::TryVerify(bool force) {
  api::Asset record;
  std::string localHash;
  std::optional<Error> localErr;
  {
    MutexLock lock(mutex_);
    // isVerified_ is set before any work, so concurrent callers cannot both verify. force skips
    // only the readiness checks, never the once-only rule.
    if (isVerified_ || (!force && !CanVerifyLocked())) return std::nullopt;
    isVerified_ = true;
    if (asset_) record = *asset_;
    localHash = xxHash_;
    localErr = xxHashErr_;
  }
  Verification v;
  v.Checksum = record.Checksums.XXHash;
  // What was uploaded: the service's hash, else the one taken while the parts went up.
  const std::string uploaded = !v.Checksum.empty() ? v.Checksum : (localErr ? "" : localHash);
  auto again = CheckLocalFile(uploaded);
  if (!again) {
    v.Err = again.error();
    // Any failure of the recheck, whether a changed file or an unreadable one, is reported as
    // changed.
    v.Changed = true;
    return v;
  }
  // The file was touched but still holds what was sent: that fresh hash replaces the local one.
  if (!again->empty()) {
    localHash = *again;
    localErr.reset();
  }
  // Hashes are compared only when both sides have one; otherwise the size alone decides below.
  if (!localHash.empty() && !localErr && !record.Checksums.XXHash.empty()) {
    if (localHash == record.Checksums.XXHash) {
      SetState(State::Verified);
    } else {
      // The service's hash comes first in the message and the local hash after "Expected".
      v.Err = Error(Sprintf("The uploaded file xxHash checksum mismatches: %s | Expected: %s",
                            record.Checksums.XXHash.c_str(), localHash.c_str()));
    }
    return v;
  }
  // Verified by size only: the success line names no hash.
  v.Checksum.clear();
  if (record.Filesize != Size()) {
    v.Err = Error(Sprintf("The uploaded file size mismatches: %lld | Expected: %lld",
                          static_cast<long long>(record.Filesize),
                          static_cast<long long>(Size())));
  }
  return v;
}

namespace {

constexpr const char* kChanged = "The local file changed while it was uploaded: ";

struct LocalState {
  int64_t size = 0;
  int64_t modifiedNs = 0;
  // Compared as a whole, so a change to either size or modification time shows.
  bool operator==(const LocalState&) const = default;
};

// fstat on the open descriptor describes the file that was read, even if the path now names
// another. For example, 2 s and 5 ns becomes 2,000,000,005 ns.
Result<LocalState> StatOpen(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("fstat", ToValidUtf8(path), errno));
  return LocalState{static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

// An empty string means unchanged since listing, with size and modification time as listed. A hash
// means the time changed but the content equals `uploaded`. Any other case fails.
Result<std::string> File::CheckLocalFile(const std::string& uploaded) const {
  // Opening checks the identity: a file replaced at the path, or removed, fails here.
  auto fd = Open();
  if (!fd) return Fail(fd.error());
  auto before = StatOpen((*fd)->get(), Path());
  if (!before) return Fail(before.error());
  // A size change fails at once, without hashing.
  if (before->size != listedSize_) {
    return Fail(Sprintf("%ssize (%lld bytes when listed, %lld bytes now)", kChanged,
                        static_cast<long long>(listedSize_),
                        static_cast<long long>(before->size)));
  }
  if (before->modifiedNs == listedModifiedNs_) return std::string();
  // Touched: only the content can tell whether what was sent is what the file holds.
  if (uploaded.empty()) {
    return Fail(std::string(kChanged) +
                "modification time (no hash of the upload to compare the content with)");
  }
  auto hash = fileutils::XXHashOf((*fd)->get(), Path());
  if (!hash) return Fail(hash.error());
  // A second stat after hashing: a file written during the hash would make the hash meaningless.
  auto after = StatOpen((*fd)->get(), Path());
  if (!after) return Fail(after.error());
  if (*after != *before) {
    return Fail(std::string(kChanged) + "modification time (it changed again while checked)");
  }
  if (*hash != uploaded) {
    return Fail(std::string(kChanged) + "modification time and content");
  }
  return *hash;
}

}  // namespace tandrel::upload
