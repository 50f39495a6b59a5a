// Resume: what a download job writes into its journal (resume/journal.h) as it goes, and what a
// later run of the same request takes back from it.
//
// Records, one JSON object per journal line, keyed by asset ID:
//   "folder"  a local directory the job made or merged into for a folder asset;
//   "file"    a file planned: its final path, its hidden partial file ("partial", also what the
//             journal sweep removes), the partial's inode, and what the service said of its
//             bytes (size, xxHash64 of originals, update time, resolution); starts the file's
//             part list afresh (a whole-file retry writes it again);
//   "part"    a byte range of the partial file whose bytes are written (offset, length);
//   "done"    the file at its final path, finished (verified where a hash exists): size,
//             modification time and inode of what the job left there.
// The latest record of an asset wins ("file" drops an earlier "done", "done" an earlier "file").
//
// Trust: a record only says where to look. Every reuse is checked against the service (same
// resolution, size and hash, or the same update time where there is no hash) and the disk (the
// entry where it was, of the kind, size, modification time and inode recorded, in the folder the
// asset is planned in now, never through a link); whatever does not match is downloaded afresh,
// and the whole-file hash check still decides whether reused bytes are kept.
//
// Concurrency: the earlier run is read-only once folded; recording goes through the journal (its
// own leaf lock) and atomic counters. Any task may call any operation.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/resume/journal.h"
#include "engine/transfer/byte_range.h"

namespace tandrel::download {

class File;

inline constexpr const char* kRecordFolder = "folder";
inline constexpr const char* kRecordFile = "file";
inline constexpr const char* kRecordPart = "part";
inline constexpr const char* kRecordDone = "done";

// One journal line of a download.
struct ResumeRecord {
  std::string Kind{};
  std::string Asset{};
  std::string Path{};     // folder: its directory; file, done: the final path
  std::string Partial{};  // file: the hidden partial file
  int64_t Size = 0;
  std::string Hash{};   // the expected xxHash64 (originals), empty otherwise
  int64_t Updated = 0;  // the asset's update time at the service, ns since the epoch; 0: unknown
  std::string Resolution{};
  int64_t Offset = 0;  // part
  int64_t Length = 0;  // part
  int64_t Mtime = 0;   // done: ns since the epoch
  uint64_t Inode = 0;  // file: of the partial file; done: of the final file

  template <class V>
  void JsonFields(V& v) {
    v("kind", Kind);
    v("asset", Asset);
    v("path", Path, json::kOmitEmpty);
    v("partial", Partial, json::kOmitEmpty);
    v("size", Size, json::kOmitEmpty);
    v("hash", Hash, json::kOmitEmpty);
    v("updated", Updated, json::kOmitEmpty);
    v("resolution", Resolution, json::kOmitEmpty);
    v("offset", Offset, json::kOmitEmpty);
    v("length", Length, json::kOmitEmpty);
    v("mtime", Mtime, json::kOmitEmpty);
    v("inode", Inode, json::kOmitEmpty);
  }
};

// What the service says of an asset's bytes now.
struct SourceState {
  int64_t Size = 0;
  std::string Hash;
  int64_t Updated = 0;
  std::string Resolution;
};
SourceState SourceStateOf(const File& file);

// True when the bytes an earlier run recorded in `earlier` are those the service offers now:
// same resolution and a known, equal size; then the same hash, or, without a hash, the same known
// update time.
bool SameSource(const ResumeRecord& earlier, const SourceState& now);

// An earlier run's planned file: its record and the ranges whose bytes were written.
struct EarlierFile {
  ResumeRecord Planned;
  std::set<std::pair<int64_t, int64_t>> Parts;
};

// The earlier run's journal, folded: the latest record of each asset. Lines that are not
// download records of a known kind with an asset ID and absolute paths are left out.
struct EarlierRun {
  std::unordered_map<std::string, std::string> Folders;
  std::unordered_map<std::string, EarlierFile> Files;
  std::unordered_map<std::string, ResumeRecord> Done;
};
EarlierRun FoldRecords(const std::vector<std::string>& lines);
// Folds one more line into `run`.
void FoldRecord(EarlierRun& run, std::string_view line);
// What of `lines` a later run still acts on: their fold, written back as records (what the
// journal keeps when it compacts).
std::vector<std::string> LiveRecords(const std::vector<std::string>& lines);
// The same, a line at a time, for the journal's compaction.
std::unique_ptr<resume::Journal::Fold> NewRecordFold();

// `path` made absolute (against the working directory) and normal; `path` itself when the
// working directory is unknown.
std::string AbsolutePath(const std::string& path);
// True when the absolute `path` names an entry directly inside `folder`.
bool IsDirectlyIn(const std::string& path, const std::string& folder);
// Modification time of `st` in ns since the epoch.
int64_t ModifiedNs(const struct stat& st);

// The journal of one download job. Made by the planner once the job exists, owned by the job's
// driver; removed when the job ends.
class Resume {
 public:
  // Takes over `journal`, whose earlier records it folds, and starts this run's file with those
  // that still hold (an earlier journal that changed while read is not used); the journal
  // compacts itself with NewRecordFold.
  explicit Resume(std::unique_ptr<resume::Journal> journal);

  // Why the earlier run's journal was not used; empty when it was, or when there was none.
  const std::string& Distrust() const { return journal_->Distrust(); }

  // The directory an earlier run made for folder `assetID` inside `parent`, when it is still a
  // directory there (not a link); empty otherwise.
  std::string EarlierFolder(const std::string& assetID, const std::string& parent) const;
  // The file an earlier run finished for `assetID` in `folder`, when the entry is still the
  // regular file it left (size, modification time, inode); null otherwise. `SameSource` tells
  // whether it is still what the service offers.
  const ResumeRecord* EarlierDone(const std::string& assetID, const std::string& folder) const;
  // The partial file an earlier run left for `assetID` in `folder`, with its written ranges, when
  // the service still offers the same bytes and the partial is the regular file recorded (inode,
  // not longer than the file); null otherwise.
  const EarlierFile* EarlierPartial(const std::string& assetID, const std::string& folder,
                                    const SourceState& now) const;
  // Removes the partial file an earlier run left for `assetID` (once it is known not to be
  // reused): only a hidden partial-download name, never through a link.
  void DropEarlierPartial(const std::string& assetID) const;

  // This run's records.
  void RecordFolder(const std::string& assetID, const std::string& path);
  void RecordFile(const File& file);  // its temporary file must exist
  void RecordPart(const std::string& assetID, const transfer::ByteRange& range);
  void RecordDone(const File& file);  // at its final path

  // What this run took from the earlier one, for the job log.
  void CountReused(int64_t files, int64_t bytes);
  int64_t ReusedFiles() const { return reusedFiles_.load(); }
  int64_t ReusedBytes() const { return reusedBytes_.load(); }

  // The job ended (complete, canceled or aborted): the journal goes.
  void Remove() { journal_->Remove(); }

 private:
  void append(const ResumeRecord& record);

  const std::unique_ptr<resume::Journal> journal_;
  EarlierRun earlier_;  // set by the constructor, read-only after
  std::atomic<int64_t> reusedFiles_{0};
  std::atomic<int64_t> reusedBytes_{0};
};

}  // namespace tandrel::download
