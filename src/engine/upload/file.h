// File: a local file of an upload job. It becomes a file asset of the service, and its bytes
// travel as parts to the pre-signed upload URLs that the service hands out when it creates the
// asset (one URL per part).
//
// Beyond the engine's File it keeps the service's record of its asset, the content type (libmagic)
// and extension, the links to its parent, the local xxHash64 and the verification state. The
// upload job detects the content type and creates the asset when the file's turn comes
// (DetectContentType, RequestAsset, SetAsset), queues the parts (InitParts), lets the checksum
// task compute the local hash (CalculateChecksum) and verifies the upload once the service
// confirms it (UpdateUploadStatus, TryVerify).
//
// Reading: the file is its own LocalSource. Every reader (parts, checksum, type detection, the
// change check) reads through the descriptor Open gives, which is opened only as the regular file
// with the device and inode the walk saw (never through a link or into a FIFO put in its place)
// and shared while in use; none is held for a file that nobody reads.
//
// Verification: "verified" when the service's xxHash equals the local one; otherwise, when the
// local hash could not be computed or the service offers no hash in time, by size. Before a
// file counts as verified its local state is checked: a file replaced since it was listed, or
// whose size differs, fails; one whose modification time alone moved is read again and passes
// when its content still hashes to what was uploaded.
//
// Concurrency: any task may call any operation. mutex_ guards the fields marked with it; it is
// taken before the engine File's own lock (lock order: upload job, engine job, upload File,
// engine File) and never held while calling out of the file or reading it. TryVerify tests and
// marks the file under mutex_ in one step, so a file is verified at most once per upload; the
// reads of its change check follow outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/api/asset.h"
#include "engine/transfer/byte_range.h"
#include "engine/transfer/file.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/local_source.h"
#include "engine/upload/timing.h"
#include "engine/upload/upload_item.h"

namespace tandrel::upload {

// The least length of every upload part but the last.
inline constexpr int64_t kMinPartSize = 5242880;

// What the walk read of a local file when it was listed.
struct EntryInfo {
  std::string Name;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;  // modification time, nanoseconds since the epoch
  transfer::FileIdentity Identity;  // zero when not read: then only links and type are checked
  bool NamedByLink = false;  // the host named a symbolic link to the file, which is followed
};

// The byte ranges of a file of `size` bytes sent to `urlCount` upload URLs: ceil(size / n) bytes
// each, the last one the rest. Fails when the URLs cannot tile the file: none at all, or several
// whose even share is below the storage's least part size (parts would overlap or be refused).
Result<std::vector<transfer::ByteRange>> UploadPartRanges(int64_t size, size_t urlCount);

// Seconds after the service confirmed an upload of `size` bytes until it is verified by size
// without the service's hash: ceil(size / throughput + 5).
int64_t ChecksumTimeoutSeconds(int64_t size);

// "", or the extension of the path's last element, dot included (".gz" for archive.tar.gz).
std::string PathExtension(const std::string& path);

// The result of one verification.
struct Verification {
  std::optional<Error> Err;  // a mismatch; the file is sent again or fails
  std::string Checksum;      // the service's xxHash, for the log line of a success
  bool Changed = false;      // the local file changed meanwhile: Err says how; it fails
};

class File : public transfer::File, public UploadItem, public transfer::LocalSource {
 public:
  // `mimeType` empty: detected when the file's turn comes (DetectContentType).
  File(std::string id, std::string jobID, std::string path, const EntryInfo& info,
       std::string mimeType = "");

  // UploadItem and JobItem.
  bool IsCanceled() const override { return transfer::File::IsCanceled(); }
  bool IsFolder() const override { return false; }
  std::string Name() const override { return transfer::File::Name(); }
  Result<api::Asset> RequestAsset(const client::ClientPtr& c) override;
  transfer::ItemProgress GetItemProgress() override;
  void Destroy() override;

  // What the walk read of the file when it was listed.
  EntryInfo Listed() const;

  // LocalSource: the file as the walk listed it; the descriptor is shared while in use.
  Result<transfer::DescriptorPtr> Open() const override;

  // Sniffs the content type from the start of the file, once; fails when the file cannot be
  // opened as the one listed.
  Result<void> DetectContentType();
  std::string MimeType() const;
  const std::string& Extension() const { return extension_; }

  // A part of this file reading through it (with its content type).
  std::shared_ptr<transfer::FilePart> NewPart(std::string url, transfer::ByteRange range,
                                              int64_t index) const;

  // Links to the parent: the parent Folder's item ID (empty for a file at the top), and the
  // asset ID of the service folder that receives the file.
  std::string ParentID() const;
  void SetParentID(std::string id);
  std::string ParentAssetID() const;
  void SetParentAssetID(std::string id);

  // The service's record (nullopt: none); setAsset also sets the engine File's asset ID.
  std::optional<api::Asset> Asset() const;
  void SetAsset(std::optional<api::Asset> asset);

  // The service reports the upload completed.
  bool IsUploadConfirmed() const;
  // Failed, without a live context, or all parts up and the upload confirmed.
  bool IsComplete() const;
  // Back to "pending" without a record, not verified, not confirmed, for a new asset.
  void ResetForRetry();

  // The file's parts for its current record, each with its pending report registered; fails when
  // there is no record or its URLs cannot tile the file. The file must have joined its job.
  Result<std::vector<std::shared_ptr<transfer::FilePart>>> InitParts();

  // Realtime pacing: the first call starts a window of `interval` and answers false; then true
  // once more than `interval` has passed since the last publish.
  bool CanSendUploadProgress(Duration interval);
  void SetLastSentProgress(Clock::time_point t);

  // Verification.
  // Computes the local xxHash once (nothing when the file is canceled or has one already); the
  // failure is also kept (xxHashErr).
  Result<void> CalculateChecksum();
  std::string XXHash() const;
  std::optional<Error> XXHashErr() const;
  // Takes the service's hash and upload times from a status record; a completed upload moves the
  // file to "complete" (when below) and stamps the confirmation time.
  void UpdateUploadStatus(const api::Asset& asset);
  // A record from the realtime channel: as UpdateUploadStatus once every part is up; before that
  // only the service's hash and upload times are kept (the record may overtake the report of the
  // last part), and the file's state is left alone.
  void TakeRealtimeRecord(const api::Asset& asset);
  // When a confirmed file is verified by size without the service's hash.
  Clock::time_point ChecksumTimeoutAt(const UploadTiming& timing) const;
  Clock::time_point UploadConfirmedAt() const;
  // Both hashes are known (or the local one failed, then the size decides), not yet verified,
  // below "verified" and not failed.
  bool CanVerify() const;
  bool IsVerificationComplete() const;
  // One step under the lock: when CanVerify (or `force`) and not yet verified, marks the file
  // verified and compares; nullopt when nothing was done.
  std::optional<Verification> TryVerify(bool force);

  // Test seam: the outcome of CalculateChecksum without reading the file.
  void SetLocalHashForTesting(std::string hash, std::optional<Error> err);

 private:
  bool CanVerifyLocked() const REQUIRES(mutex_);
  // The service's hash and upload times of a status or realtime record.
  void TakeUploadStatusLocked(const api::Asset& status) REQUIRES(mutex_);
  // The local file is still the one listed, of its size; when its modification time moved, its
  // content read again must hash to `uploaded` (the service's hash, or the one taken during the
  // upload). The hash read again, or "" when the time had not moved.
  Result<std::string> CheckLocalFile(const std::string& uploaded) const;

  const std::string extension_;
  const int64_t listedSize_;
  const int64_t listedModifiedNs_;
  const transfer::FileIdentity listedIdentity_;
  const bool followLink_;

  // A leaf lock, held while the file is opened.
  mutable Mutex sourceMu_;
  mutable std::weak_ptr<const transfer::Descriptor> open_ GUARDED_BY(sourceMu_);

  // Comes before the item lock (transfer::File::mutex_): the state changes under it.
  mutable Mutex mutex_;
  std::string mimeType_ GUARDED_BY(mutex_);
  // Held apart: a record is large, and a listed file has none until its turn.
  std::unique_ptr<api::Asset> asset_ GUARDED_BY(mutex_);
  std::string parentID_ GUARDED_BY(mutex_);
  std::string parentAssetID_ GUARDED_BY(mutex_);
  std::string xxHash_ GUARDED_BY(mutex_);
  std::optional<Error> xxHashErr_ GUARDED_BY(mutex_);
  bool isVerified_ GUARDED_BY(mutex_) = false;
  Clock::time_point uploadConfirmedAt_ GUARDED_BY(mutex_){};
  Clock::time_point lastSentProgress_ GUARDED_BY(mutex_){};
};

// An upload File for the local file at `path` as the walk read it: a new item ID, the extension of
// the path; its content type waits for its turn.
std::shared_ptr<File> NewFile(const std::string& path, const std::string& jobID,
                              const EntryInfo& info);

}  // namespace tandrel::upload
