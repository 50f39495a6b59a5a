// Resume: what an upload job writes into its journal, and how a later run of the same upload
// decides what of it still holds.
//
// Records (JSON objects, one per journal line; `kind` says which):
//   "folder"    a folder asset was created: local path, asset, the asset of its parent folder.
//   "file"      a file asset was created: local path, size, modification time, device and inode,
//               asset, parent asset, content type, its number of parts and, for a file of
//               several parts, the part upload URLs and when the first of them expires (Unix
//               seconds, read from the URLs' signature). A part is sent whole or not at all, so
//               a file of one part never goes on from its URL: it is left out, which halves the
//               journal of a tree of small files.
//   "part"      the store accepted part `part` of the asset `asset` (the store assembles a file
//               once every part is in: nothing else is needed to complete it).
//   "verified"  the file was verified at the service: as "file" without URLs, with the hash.
//   "creating"  a create request is about to go out for the path: name, folder or file, size,
//               parent asset, the time (Unix seconds). The answer's "folder" or "file" record
//               follows it; a helper killed while the answer was on its way leaves this record
//               last, and the next run looks for the asset the service made (FindCreated).
//   "delete"    an asset of an earlier run that this run deletes (not reused); "deleted" follows
//               once the service deleted it. A run killed before that leaves "delete" in its
//               journal, and the next run deletes the asset.
//   "no-resume" written first by a run that does not resume: a later run (resuming or not) only
//               deletes what it left unfinished and reuses nothing of it.
// A later record of a path replaces an earlier one. No record holds a token or password; part
// URLs are signed by the store and are kept only while their file is in flight.
//
// Deciding (Decide*): a record is only a hint. Reuse needs the local file as recorded (size,
// modification time, device and inode), the same parent asset as this run would use, and the
// service's current record of the asset: present, not deleted, for a verified file completed
// with the recorded hash (or size when it had none), for a file in flight not failed, and part
// URLs valid for at least `margin` unless every part is in. Anything else starts afresh.
//
// Everything here is stateless and may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/format.h"
#include "engine/api/asset.h"
#include "engine/resume/journal.h"
#include "engine/upload/file.h"

namespace tandrel::upload {

inline constexpr const char* kFolderRecord = "folder";
inline constexpr const char* kFileRecord = "file";
inline constexpr const char* kPartRecord = "part";
inline constexpr const char* kVerifiedRecord = "verified";
inline constexpr const char* kCreatingRecord = "creating";
inline constexpr const char* kDeleteRecord = "delete";
inline constexpr const char* kDeletedRecord = "deleted";
inline constexpr const char* kNoResumeRecord = "no-resume";

struct JournalRecord {
  std::string Kind;
  std::string Path;
  std::string Asset;
  std::string Parent;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  std::string MimeType;
  int64_t Parts = 0;
  std::vector<std::string> URLs;
  int64_t Expires = 0;
  std::optional<int64_t> Part;
  std::string XXHash;
  std::string Name;
  bool Folder = false;
  int64_t At = 0;

  template <class V>
  void JsonFields(V& v) {
    v("kind", Kind);
    v("path", Path, json::kOmitEmpty);
    v("asset", Asset, json::kOmitEmpty);
    v("parent", Parent, json::kOmitEmpty);
    v("size", Size, json::kOmitEmpty);
    v("mtime", ModifiedNs, json::kOmitEmpty);
    v("dev", Device, json::kOmitEmpty);
    v("ino", Inode, json::kOmitEmpty);
    v("type", MimeType, json::kOmitEmpty);
    v("parts", Parts, json::kOmitEmpty);
    v("urls", URLs, json::kOmitEmpty);
    v("expires", Expires, json::kOmitEmpty);
    v("part", Part, json::kOmitEmpty);
    v("xxhash", XXHash, json::kOmitEmpty);
    v("name", Name, json::kOmitEmpty);
    v("folder", Folder, json::kOmitEmpty);
    v("at", At, json::kOmitEmpty);
  }
};

// The record texts (records of a file carry what `info` read of it).
std::string FolderRecord(const std::string& path, const std::string& assetID,
                         const std::string& parentAssetID);
std::string FileRecord(const std::string& path, const EntryInfo& info, const api::Asset& asset,
                       const std::string& parentAssetID, const std::string& mimeType);
std::string PartRecord(const std::string& assetID, int64_t index);
std::string VerifiedRecord(const std::string& path, const EntryInfo& info,
                           const std::string& assetID, const std::string& parentAssetID,
                           const std::string& xxHash);
std::string CreatingRecord(const std::string& path, const std::string& name, bool folder,
                           int64_t size, const std::string& parentAssetID, int64_t nowUnix);
std::string DeleteRecord(const std::string& assetID);
std::string DeletedRecord(const std::string& assetID);
// The same request as a record (the driver looks for what it made when its answer is unreadable).
JournalRecord CreatingRequest(const std::string& path, const std::string& name, bool folder,
                              int64_t size, const std::string& parentAssetID, int64_t nowUnix);
std::string NoResumeRecord();

// When the first of the signed URLs expires: X-Amz-Date plus X-Amz-Expires, in Unix seconds;
// nullopt when any URL does not say (it cannot be trusted to be valid later).
std::optional<int64_t> SignedURLsExpireAt(const std::vector<std::string>& urls);

// Of an earlier run's "file" or "verified" record, what deciding on its file needs.
struct PreviousFile {
  bool Verified = false;
  std::string Asset;
  uint64_t Parent = 0;  // resume::FoldKey of the parent asset ID
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  std::string MimeType;
  int64_t Parts = 0;
  std::vector<std::string> URLs;
  int64_t Expires = 0;
  std::string XXHash;
};

// What an earlier run left, by local path: each record decoded, with the place of its line in
// the journal (what a new run's journal copies), never its text. Read a record at a time (Add,
// then Finish). A run of many files costs about 410 bytes a verified file here: files are kept
// by the digest of their path (resume::FoldKey), with only what deciding needs.
struct PreviousRun {
  using Place = resume::Journal::Place;
  struct Folder {
    Place At;
    JournalRecord Record;
  };
  struct FileEntry {
    Place At;
    PreviousFile Record;         // of the latest "file" or "verified" record of the path
    std::set<int64_t> Accepted;  // parts of Record.Asset the store took
    std::vector<Place> PartsAt;
  };
  std::unordered_map<std::string, Folder> Folders;
  std::unordered_map<uint64_t, FileEntry> Files;  // by the digest of the path (File)
  // Create requests whose answer was never recorded (a "creating" record last for its path).
  std::unordered_map<std::string, Folder> Creations;
  // Assets the earlier run set out to delete, with no record that the service did.
  std::set<std::string> Deletes;
  // The run did not resume: its journal serves only to delete what it left unfinished.
  bool NoResume = false;

  // The file at `path`, or null.
  const FileEntry* File(const std::string& path) const;

  void Add(std::string_view text, Place at);
  // Matches the parts read to their files.
  void Finish();

  // Every asset the records name (folders, files and deletes), for one status look-up.
  std::vector<std::string> AssetIDs() const;

 private:
  std::unordered_map<std::string, std::vector<std::pair<int64_t, Place>>> parts_;
};

// Reads the records of an earlier run (the place of each is its index); records that do not
// decode are left out.
PreviousRun ReadPreviousRun(const std::vector<std::string>& records);
// What of `records` a later run still reads: the latest record of each path, with the accepted
// parts of a file in flight, unanswered create requests and deletes not done (what the journal
// keeps when it compacts).
std::vector<std::string> LiveRecords(const std::vector<std::string>& records);
// The same, a record at a time, for the journal's compaction.
std::unique_ptr<resume::Journal::Fold> NewRecordFold();

// The service's records of assets, by ID (absent: not found).
using AssetStatuses = std::unordered_map<std::string, api::Asset>;

// How far the service's clock may be behind ours when it dates an asset made by a create request
// whose answer was lost.
inline constexpr int64_t kCreatedSkewSeconds = 600;

// Of `children` (the listing of the parent folder of the unanswered create request `creating`),
// the asset that request made: the same name and kind, not one of `known` (assets the journal
// names), last changed no earlier than `skewSeconds` before the request, and, for a file, of the
// recorded size with no finished upload; the latest changed of several. Null when none: an asset
// the service does not date is never taken.
const api::Asset* FindCreated(const JournalRecord& creating,
                              const std::vector<api::Asset>& children,
                              const std::unordered_set<std::string>& known, int64_t skewSeconds);

// A folder of this run whose asset may be reused: the recorded asset, or "".
std::string DecideFolder(const PreviousRun& previous, const std::string& path,
                         const std::string& parentAssetID, const AssetStatuses& statuses);

struct FileDecision {
  enum Kind { Afresh, Verified, Parts } Reuse = Afresh;
  const PreviousRun::FileEntry* Entry = nullptr;  // the earlier run's record, when any
  std::set<int64_t> Accepted;                     // Parts: the parts already at the store
  bool AllIn = false;                             // Parts: every part is at the store
  int64_t ReusedBytes = 0;                        // the size, or the accepted parts' bytes
};

// What to do with a file of this run (`info` as read now, `parentAssetID` the folder asset this
// run puts it in, "" when that folder is not reused).
FileDecision DecideFile(const PreviousRun& previous, const std::string& path, const EntryInfo& info,
                        const std::string& parentAssetID, const AssetStatuses& statuses,
                        int64_t nowUnix, int64_t marginSeconds);

}  // namespace tandrel::upload
