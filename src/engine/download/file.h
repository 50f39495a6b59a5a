// File: a file of a download job. It knows the download URL of the chosen resolution, the
// expected xxHash64 of an original, whether the video is watermarked (then it is fetched whole,
// in one request, and not verified), and how to cut itself into byte ranges.
//
// The planner builds a File from the asset record's media selection (FileSource) and adds it to
// a download Job, which queues the parts that InitParts makes, turns their reports into file state
// (HandleProgress) and verifies the written file (verify) once every part is in.
//
// Parts: 20 MiB each, at most 1000 per file (beyond 20 GiB the parts grow instead). A file whose
// size is unknown or 0 is one part without a range (the whole object): the storage answers every
// range of an empty object with 416, and the answer's length tells the real size.
//
// Bytes go to a temporary file beside the final path (UseTemporaryFile); verify gives it its final
// name only once it verified (or completed, where no hash exists), and when the file's context
// ends without that (cancel, failure) the temporary file is removed.
//
// Resuming: a file may start from the temporary file of an interrupted run (ReuseParts): the
// first InitParts keeps its bytes and counts the parts already there as finished without
// fetching them; another attempt of the whole file starts empty as always, so bytes that fail the
// hash check are fetched again. A file that an earlier run finished is added already done
// (MarkAlreadyHere).
//
// Concurrency: any task may call any operation. urlMu_ guards URL_; it is held while a renewal
// asks the service, so renewals of one file happen one at a time and parts that expired together
// reuse the first one's URL (the job's preparation tasks call RenewPartURL with no lock of the job
// held; lock order: urlMu_, then the engine File's lock). The other fields are fixed at creation.
//
// Errors: NewFile fails with "❗️ <reason>" when the source has no URL; verify fails with the
// size or xxHash mismatch texts below, or the file system's error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/httputils/http_client.h"
#include "engine/transfer/byte_range.h"
#include "engine/transfer/file.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/progress.h"

namespace tandrel::client {
class TandrelClient;
}

namespace tandrel::download {

inline constexpr int64_t kPartSize = 20971520;  // 20 MiB
inline constexpr int64_t kMaxParts = 1000;

// Fetches a fresh download URL of the file's resolution (the asset record asked for again with
// `ctx`, its URL chosen anew). Called only when a part's URL has expired.
using URLRenewer = std::function<Result<std::string>(
    const ContextPtr& ctx, const std::shared_ptr<client::TandrelClient>& client)>;

// What a download file takes from its asset record and the media selection. The planner fills it
// from the asset (its ID, the URL and resolution that the selection chose, that resolution's
// size, the main asset's checksum and watermark flag).
struct FileSource {
  std::string AssetID{};
  std::string URL{};         // empty: the selection found none (URLError says why)
  std::string URLError{};    // the selection's reason when URL is empty
  std::string Resolution{};  // the resolution used: "original" (or "") or a proxy name
  int64_t Size = 0;          // that resolution's size; below 1 asks the storage
  std::string Checksum{};    // the main asset's xxHash64 text
  bool IsVideo = false;
  bool IsSessionWatermarked = false;
  // The asset's last change at the service (ns since the epoch; 0: unknown): what tells a
  // resumed download that bytes without a hash are still the same.
  int64_t Updated = 0;
  URLRenewer Renew{};  // empty: expired URLs cannot be renewed and fail the file
  // Asks the storage for the size when Size is below 1 (a GET of the first byte); null: the
  // size stays unknown.
  httputils::HTTPClientPtr Probe{};
};

// The number of parts of a file and the length of each but the last.
struct PartLayout {
  int64_t Count = 1;
  int64_t PartSize = kPartSize;
};
// Parts for a file of `size` bytes: 1 for a size below 1 or a watermarked file; else 20 MiB parts,
// or 1000 parts of ceil(size / 1000) when 20 MiB parts would be more than 1000.
PartLayout PartLayoutFor(int64_t size, bool watermarked);
// The range of part `index` of a file of `size` cut into parts of `partSize`: the last part is
// shorter; a file whose size is below 1 is one range of length 0 (the whole object).
transfer::ByteRange CalculatePartByteRange(int64_t size, int64_t partSize, int64_t index);

class File : public transfer::File {
 public:
  File(const FileSource& src, int64_t size, std::string path, std::string jobID);

  // The current download URL (renewed when it expires).
  std::string URL() const;
  const std::string& XXHash() const { return xxHash_; }
  bool IsWatermarked() const { return isWatermarked_; }
  const std::string& Resolution() const { return resolution_; }
  int64_t Updated() const { return updated_; }

  // The file's parts afresh, each with its pending report registered on the file. Also the part
  // maker the job uses for another attempt of the whole file. The file must have joined its job.
  // The first call after ReuseParts returns only the parts still to fetch: the reused ones are
  // registered as finished (all of them: the file is parts-complete and waits for verification).
  std::vector<std::shared_ptr<transfer::FilePart>> InitParts();
  // Keeps the temporary file's bytes for the parts whose exact range is in `ranges` (offset,
  // length): the next InitParts does not fetch them. Call before the file joins its job.
  void ReuseParts(std::set<std::pair<int64_t, int64_t>> ranges);
  // The file is already at its path, as an earlier run finished it: one finished report of its
  // whole size, and the state verified (with a hash) or complete. Call after it joined its job.
  void MarkAlreadyHere();

  // Records one part report (see the job's UpdateProgress); true when it finished the file's last
  // part (the file is then complete and ready for verification).
  bool HandleProgress(const transfer::PartProgress& progress);

  // The byte range that a finished report of one of the file's parts wrote, when the file is
  // cut into several ranges (a file of one part, or of unknown size, has none to keep apart).
  std::optional<transfer::ByteRange> WrittenRange(const transfer::PartProgress& report) const;

  // Compares the local file with the expected size and, for originals, the xxHash: the checksum
  // (state verified) or the mismatch. Watermarked files and proxies without a hash give "".
  // The bytes checked are those of WritePath().
  Result<std::string> verify();
  // After a verify that passed: moves the temporary file to its final name (nothing to do
  // without one). An error here is not mended by downloading again.
  Result<void> finish();

  // Writes the bytes to `tempPath` (an empty file this download created) until verify moves it
  // to Path(); `replace` lets it replace an entry there. Call before the file joins its job.
  void UseTemporaryFile(std::string tempPath, bool replace);
  // Removes the temporary file once the file's context ends unless it reached its final name.
  // Call after the file joined its job.
  void RemoveTemporaryFileWhenDone();
  // Where the bytes are written: the temporary file, or Path() without one.
  std::string WritePath() const;

  // Gives `part` the file's current URL, fetching a new one first unless another part of the file
  // already did after this part's URL was handed out. May wait for the service.
  Result<void> RenewPartURL(transfer::FilePart& part,
                            const std::shared_ptr<client::TandrelClient>& c);

 private:
  const std::string xxHash_;
  const bool isWatermarked_;
  const std::string resolution_;
  const int64_t updated_;
  const URLRenewer renew_;

  std::string tempPath_;  // set before the file joins its job
  bool replace_ = false;  // set before the file joins its job
  // Taken by the first InitParts; set before the file joins its job.
  std::set<std::pair<int64_t, int64_t>> reuse_;
  // True once the temporary file reached its final name; shared with the cleanup callback.
  std::shared_ptr<std::atomic<bool>> finalized_ = std::make_shared<std::atomic<bool>>(false);

  // Held across the service call of a renewal, so parts that expired together renew once; the
  // item's own lock (transfer::File::mutex_) and the service client's locks come after it.
  mutable Mutex urlMu_;
  std::string URL_ GUARDED_BY(urlMu_);
};

// A download file for `src` at the local `path`. With a size below 1 the storage is asked for the
// object's size first (a one-byte request; its failure leaves the size at 0).
Result<std::shared_ptr<File>> NewFile(const FileSource& src, std::string path, std::string jobID);

}  // namespace tandrel::download
