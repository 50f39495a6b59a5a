#include "engine/upload/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "engine/api/assets.h"
#include "engine/fileutils/fileutils.h"
#include "engine/upload/mime.h"

namespace tandrel::upload {

using transfer::State;

Result<std::vector<transfer::ByteRange>> UploadPartRanges(int64_t size, size_t urlCount) {
  if (urlCount == 0) return Fail("The service gave no upload URLs for the file");
  const auto n = static_cast<int64_t>(urlCount);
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
  ranges.push_back({(n - 1) * share, size - (n - 1) * share});
  return ranges;
}

int64_t ChecksumTimeoutSeconds(int64_t size) {
  const double throughput =
      static_cast<double>(size <= kSlowThroughputMaxSize ? kSlowThroughput : kFastThroughput);
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(size) / throughput + kChecksumBufferSeconds));
}

std::string PathExtension(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return "";
    if (path[i] == '.') return path.substr(i);
  }
  return "";
}

File::File(std::string id, std::string jobID, std::string path, const EntryInfo& info,
           std::string mimeType)
    : transfer::File(std::move(id), std::move(jobID), info.Name, path, info.Size,
                     transfer::TransferType::Upload),
      mimeType_(std::move(mimeType)),
      extension_(PathExtension(path)),
      listedSize_(info.Size),
      listedModifiedNs_(info.ModifiedNs) {}

std::shared_ptr<File> NewFile(const std::string& path, const std::string& jobID,
                              const EntryInfo& info) {
  return std::make_shared<File>(NewItemID(), jobID, path, info, DetectMimeType(path));
}

Result<api::Asset> File::RequestAsset(const client::ClientPtr& c) {
  ContextPtr ctx = Ctx();
  if (!ctx || ctx->Done()) return Fail("File is canceled");
  api::Asset record;
  record.Name = Name();
  record.Type = api::kAssetTypeFile;
  record.Filesize = Size();
  record.Filetype = mimeType_;
  return api::CreateAsset(CreateRequestContext(ctx), record, ParentAssetID(), c);
}

transfer::ItemProgress File::GetItemProgress() {
  transfer::ItemProgress p = transfer::File::GetItemProgress();
  p.MimeType = mimeType_;
  p.Extension = extension_;
  return p;
}

void File::Destroy() {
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
  return asset_;
}

void File::SetAsset(std::optional<api::Asset> asset) {
  std::string id = asset ? asset->ID : "";
  {
    MutexLock lock(mutex_);
    asset_ = std::move(asset);
  }
  SetAssetID(std::move(id));
}

bool File::IsUploadConfirmed() const {
  MutexLock lock(mutex_);
  return asset_ && asset_->IsCompleted();
}

bool File::IsComplete() const {
  if (IsFailed()) return true;
  ContextPtr ctx = Ctx();
  if (!ctx || ctx->Done()) return true;
  return IsPartsComplete() && IsUploadConfirmed();
}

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
    urls = asset_->UploadURLs;
  }
  const int64_t size = Size();
  auto ranges = UploadPartRanges(size, urls.size());
  if (!ranges) return Fail(ranges.error());
  std::vector<std::shared_ptr<transfer::FilePart>> parts;
  parts.reserve(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    auto part =
        transfer::NewFilePart(*this, std::move(urls[i]), (*ranges)[i], static_cast<int64_t>(i));
    part->MimeType = mimeType_;
    SetPartProgress(transfer::NewPartProgress(*part, 0, part->Range.Length, size, std::nullopt,
                                              State::Pending));
    parts.push_back(std::move(part));
  }
  return parts;
}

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
  if (!ctx || ctx->Done() || !XXHash().empty()) return {};
  auto hash = fileutils::XXHash(Path());
  MutexLock lock(mutex_);
  if (!hash) {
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

void File::UpdateUploadStatus(const api::Asset& status) {
  MutexLock lock(mutex_);
  if (!asset_) asset_ = api::Asset{};
  asset_->Checksums.XXHash = status.Checksums.XXHash;
  asset_->UploadCompletedAt = status.UploadCompletedAt;
  asset_->UploadFailedAt = status.UploadFailedAt;
  if (status.IsCompleted() && GetState() < State::Complete) {
    SetState(State::Complete);
    uploadConfirmedAt_ = timing()->Now();
  }
}

void File::TakeRealtimeRecord(const api::Asset& record) {
  if (transfer::IsAllPartsDone(GetState())) return UpdateUploadStatus(record);
  MutexLock lock(mutex_);
  if (!asset_) asset_ = api::Asset{};
  asset_->Checksums.XXHash = record.Checksums.XXHash;
  asset_->UploadCompletedAt = record.UploadCompletedAt;
  asset_->UploadFailedAt = record.UploadFailedAt;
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
  MutexLock lock(mutex_);
  if (isVerified_ || (!force && !CanVerifyLocked())) return std::nullopt;
  isVerified_ = true;
  return VerifyLocked();
}

Result<void> File::CheckUnchanged() const {
  struct stat st{};
  if (::stat(Path().c_str(), &st) != 0) {
    return Fail(Sprintf("The local file can no longer be read: %s", std::strerror(errno)));
  }
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (st.st_size != listedSize_ || modified != listedModifiedNs_) {
    return Fail(
        Sprintf("The local file changed while it was uploaded (%lld bytes when listed, "
                "%lld bytes now)",
                static_cast<long long>(listedSize_), static_cast<long long>(st.st_size)));
  }
  return {};
}

Verification File::VerifyLocked() {
  Verification v;
  const api::Asset record = asset_.value_or(api::Asset{});
  v.Checksum = record.Checksums.XXHash;
  if (auto r = CheckUnchanged(); !r) {
    v.Err = r.error();
    v.Changed = true;
    return v;
  }
  if (!xxHash_.empty() && !xxHashErr_ && !record.Checksums.XXHash.empty()) {
    if (xxHash_ == record.Checksums.XXHash) {
      SetState(State::Verified);
    } else {
      v.Err = Error(Sprintf("The uploaded file xxHash checksum mismatches: %s | Expected: %s",
                            record.Checksums.XXHash.c_str(), xxHash_.c_str()));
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

}  // namespace tandrel::upload
