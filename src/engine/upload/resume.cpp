/*
 * Encodes the upload journal's records as JSON and replays them. Writers build a JournalRecord of
 * one kind each. PreviousRun takes records in order through Add and then Finish, so the latest
 * record of a path wins and part records are matched to files only once all have been read.
 * RecordFold applies the same rules but keeps only record places, keyed by digests, so the records
 * still in force can be picked out. DecideFolder, DecideFile and FindCreated then weigh the
 * previous run against the local entry and the server's assets to choose what to reuse.
 */
#include "engine/upload/resume.h"

#include <charconv>
#include <ctime>

#include "common/json.h"

namespace tandrel::upload {

namespace {

// Fills the identity fields that file and verified records share, so DecideFile can later require
// that size, modification time, device and inode all still match.
JournalRecord OfFile(const char* kind, const std::string& path, const EntryInfo& info,
                     const std::string& assetID, const std::string& parentAssetID) {
  JournalRecord r;
  r.Kind = kind;
  r.Path = path;
  r.Asset = assetID;
  r.Parent = parentAssetID;
  r.Size = info.Size;
  r.ModifiedNs = info.ModifiedNs;
  r.Device = info.Identity.Device;
  r.Inode = info.Identity.Inode;
  return r;
}

// The value of the query parameter `name` of `url`, or nullopt.
std::optional<std::string_view> QueryValue(std::string_view url, std::string_view name) {
  // Scans the pairs after the first '?', split on '&'; a pair matches only as the exact name
  // followed by '=', so "X-Amz-Expires" with no '=' is skipped. The value comes back undecoded and
  // points into `url`, which must outlive it.
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  size_t at = query + 1;
  while (at < url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string_view::npos) end = url.size();
    std::string_view pair = url.substr(at, end - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The whole string must parse as one number, so empty input, trailing characters and negatives
// give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "YYYYMMDDTHHMMSSZ" as Unix seconds.
std::optional<int64_t> ParseAmzDate(std::string_view s) {
  // Fixed layout: eight date digits, 'T', six time digits, 'Z'. Day 31 is not checked against the
  // month and second 60 is accepted; timegm reads the fields as UTC and normalizes such values
  // into the following day or minute.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto field = [&](size_t at, size_t len) { return ParseInt(s.substr(at, len)); };
  auto year = field(0, 4), month = field(4, 2), day = field(6, 2);
  auto hour = field(9, 2), minute = field(11, 2), second = field(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(*month) - 1;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  return static_cast<int64_t>(::timegm(&tm));
}

// Expiry is the signing time plus the lifetime, so a lifetime of 900 gives issued + 900. Missing
// or malformed parameters give nullopt.
std::optional<int64_t> URLExpiresAt(std::string_view url) {
  auto date = QueryValue(url, "X-Amz-Date");
  auto expires = QueryValue(url, "X-Amz-Expires");
  if (!date || !expires) return std::nullopt;
  auto issued = ParseAmzDate(*date);
  auto ttl = ParseInt(*expires);
  if (!issued || !ttl) return std::nullopt;
  return *issued + *ttl;
}

// Sets `*out` only when it returns true, so callers must not read it after a false result.
bool IsLive(const AssetStatuses& statuses, const std::string& assetID, const api::Asset** out) {
  auto it = statuses.find(assetID);
  if (it == statuses.end() || it->second.DeletedAt) return false;
  *out = &it->second;
  return true;
}

}  // namespace

std::string FolderRecord(const std::string& path, const std::string& assetID,
                         const std::string& parentAssetID) {
  JournalRecord r;
  r.Kind = kFolderRecord;
  r.Path = path;
  r.Asset = assetID;
  r.Parent = parentAssetID;
  return json::Encode(r);
}

// URLs and their expiry are kept only for multipart uploads. A single-part record has no URLs, so
// DecideFile cannot reuse it by parts unless that part was accepted or the server reports the
// upload complete.
std::string FileRecord(const std::string& path, const EntryInfo& info, const api::Asset& asset,
                       const std::string& parentAssetID, const std::string& mimeType) {
  JournalRecord r = OfFile(kFileRecord, path, info, asset.ID, parentAssetID);
  r.MimeType = mimeType;
  r.Parts = static_cast<int64_t>(asset.UploadURLs.size());
  if (r.Parts > 1) {
    r.URLs = asset.UploadURLs;
    // Stores 0 when any URL lacks a readable expiry, and DecideFile treats 0 as unusable.
    r.Expires = SignedURLsExpireAt(asset.UploadURLs).value_or(0);
  }
  return json::Encode(r);
}

// Names only the asset and part index; Finish ties it to the file whose latest record has that
// asset.
std::string PartRecord(const std::string& assetID, int64_t index) {
  JournalRecord r;
  r.Kind = kPartRecord;
  r.Asset = assetID;
  r.Part = index;
  return json::Encode(r);
}

std::string VerifiedRecord(const std::string& path, const EntryInfo& info,
                           const std::string& assetID, const std::string& parentAssetID,
                           const std::string& xxHash) {
  JournalRecord r = OfFile(kVerifiedRecord, path, info, assetID, parentAssetID);
  r.XXHash = xxHash;
  return json::Encode(r);
}

std::string CreatingRecord(const std::string& path, const std::string& name, bool folder,
                           int64_t size, const std::string& parentAssetID, int64_t nowUnix) {
  return json::Encode(CreatingRequest(path, name, folder, size, parentAssetID, nowUnix));
}

// Written ahead of a create request. `At` later bounds FindCreated's search, and a folder's size
// is forced to 0.
JournalRecord CreatingRequest(const std::string& path, const std::string& name, bool folder,
                              int64_t size, const std::string& parentAssetID, int64_t nowUnix) {
  JournalRecord r;
  r.Kind = kCreatingRecord;
  r.Path = path;
  r.Name = name;
  r.Folder = folder;
  r.Size = folder ? 0 : size;
  r.Parent = parentAssetID;
  r.At = nowUnix;
  return r;
}

std::string NoResumeRecord() {
  JournalRecord r;
  r.Kind = kNoResumeRecord;
  return json::Encode(r);
}

std::string DeleteRecord(const std::string& assetID) {
  JournalRecord r;
  r.Kind = kDeleteRecord;
  r.Asset = assetID;
  return json::Encode(r);
}

std::string DeletedRecord(const std::string& assetID) {
  JournalRecord r;
  r.Kind = kDeletedRecord;
  r.Asset = assetID;
  return json::Encode(r);
}

// The earliest expiry among all URLs, since every part must be uploadable. For expiries 1000 and
// 900 the result is 900. Empty input, or any URL without both parameters, gives nullopt.
std::optional<int64_t> SignedURLsExpireAt(const std::vector<std::string>& urls) {
  if (urls.empty()) return std::nullopt;
  std::optional<int64_t> first;
  for (const auto& url : urls) {
    auto at = URLExpiresAt(url);
    if (!at) return std::nullopt;
    if (!first || *at < *first) first = at;
  }
  return first;
}

// Asset IDs of recorded folders and files, then of pending deletes. Creation requests have no
// asset yet and are left out.
std::vector<std::string> PreviousRun::AssetIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Folders.size() + Files.size() + Deletes.size());
  for (const auto& [path, folder] : Folders) ids.push_back(folder.Record.Asset);
  for (const auto& [path, file] : Files) ids.push_back(file.Record.Asset);
  ids.insert(ids.end(), Deletes.begin(), Deletes.end());
  return ids;
}

// Undecodable records are skipped. Each later record for a path replaces the earlier one, and a
// Delete followed by a Deleted cancels out, so the order of the calls matters.
void PreviousRun::Add(std::string_view text, Place at) {
  JournalRecord r;
  if (!json::Decode(text, r)) return;
  if (r.Kind == kPartRecord) {
    // Parts name their asset; they are matched to files once every record is read.
    if (!r.Asset.empty() && r.Part && *r.Part >= 0) parts_[r.Asset].emplace_back(*r.Part, at);
  } else if (r.Kind == kDeleteRecord || r.Kind == kDeletedRecord) {
    if (r.Asset.empty()) return;
    if (r.Kind == kDeleteRecord) {
      Deletes.insert(r.Asset);
    } else {
      Deletes.erase(r.Asset);
    }
  } else if (r.Kind == kNoResumeRecord) {
    NoResume = true;
  } else if (r.Kind == kCreatingRecord) {
    // A creation lacking path, name, parent or a positive time is dropped, because FindCreated
    // could not match it.
    if (r.Path.empty() || r.Name.empty() || r.Parent.empty() || r.At <= 0) return;
    const std::string path = r.Path;
    Creations[path] = {at, std::move(r)};
  } else if (r.Path.empty() || r.Asset.empty()) {
    return;
  } else if (r.Kind == kFolderRecord) {
    const std::string path = r.Path;
    // A folder or file record for the path means the create request was answered, so the pending
    // creation goes.
    Creations.erase(path);
    Folders[path] = {at, std::move(r)};
  } else if (r.Kind == kFileRecord || r.Kind == kVerifiedRecord) {
    Creations.erase(r.Path);
    PreviousFile file{.Verified = r.Kind == kVerifiedRecord,
                      .Asset = std::move(r.Asset),
                      .Parent = resume::FoldKey(r.Parent),
                      .Size = r.Size,
                      .ModifiedNs = r.ModifiedNs,
                      .Device = r.Device,
                      .Inode = r.Inode,
                      .MimeType = std::move(r.MimeType),
                      .Parts = r.Parts,
                      .URLs = std::move(r.URLs),
                      .Expires = r.Expires,
                      .XXHash = std::move(r.XXHash)};
    // Replacing the entry resets its accepted parts. Files are keyed by the path's digest, while
    // Folders and Creations use the raw path.
    Files[resume::FoldKey(r.Path)] = FileEntry{at, std::move(file), {}, {}};
  }
}

const PreviousRun::FileEntry* PreviousRun::File(const std::string& path) const {
  auto it = Files.find(resume::FoldKey(path));
  return it == Files.end() ? nullptr : &it->second;
}

// Must run after the last Add. Verified files take no parts, indices at or beyond the recorded
// part count are dropped, and a repeated index counts once with its first place. With 3 parts and
// part records 0, 2, 2, 5, Accepted is {0, 2} and PartsAt holds two places.
void PreviousRun::Finish() {
  for (auto& [path, entry] : Files) {
    if (entry.Record.Verified) continue;
    auto it = parts_.find(entry.Record.Asset);
    if (it == parts_.end()) continue;
    const int64_t count = entry.Record.Parts;
    for (const auto& [index, at] : it->second) {
      if (index < count && entry.Accepted.insert(index).second) entry.PartsAt.push_back(at);
    }
  }
  parts_.clear();
}

PreviousRun ReadPreviousRun(const std::vector<std::string>& records) {
  PreviousRun run;
  // Each record's place carries its position in the list.
  for (size_t i = 0; i < records.size(); ++i) run.Add(records[i], {static_cast<int64_t>(i), 1});
  run.Finish();
  return run;
}

namespace {

// The upload fold, a record at a time: the latest record of each path (parts of an asset that a
// later record of its path replaced are let go at once), with the accepted parts of files in
// flight, the create requests not yet answered, the deletes not done and whether the run
// resumed. It reads records as PreviousRun does, but keeps only their places, by the digests of
// their paths and assets.
class RecordFold : public resume::Journal::Fold {
 public:
  using Place = resume::Journal::Place;
  // Unlike PreviousRun::Add, drops parts as soon as they can no longer count.
  void Add(std::string_view text, Place at) override {
    JournalRecord r;
    if (!json::Decode(text, r)) return;
    const uint64_t path = resume::FoldKey(r.Path), asset = resume::FoldKey(r.Asset);
    if (r.Kind == kPartRecord) {
      if (!r.Asset.empty() && r.Part && *r.Part >= 0) parts_[asset].emplace_back(*r.Part, at);
    } else if (r.Kind == kDeleteRecord || r.Kind == kDeletedRecord) {
      if (r.Asset.empty()) return;
      if (r.Kind == kDeleteRecord) {
        deletes_[asset] = at;
      } else {
        deletes_.erase(asset);
      }
    } else if (r.Kind == kNoResumeRecord) {
      noResume_ = at;
    } else if (r.Kind == kCreatingRecord) {
      if (!r.Path.empty() && !r.Name.empty() && !r.Parent.empty() && r.At > 0) {
        creations_[path] = at;
      }
    } else if (r.Path.empty() || r.Asset.empty()) {
      return;
    } else if (r.Kind == kFolderRecord) {
      creations_.erase(path);
      folders_[path] = at;
    } else if (r.Kind == kFileRecord || r.Kind == kVerifiedRecord) {
      creations_.erase(path);
      Latest& latest = files_[path];
      // A path moving to another asset frees the old asset's parts, and a verified record frees
      // both the old asset's parts and its own. For example, parts of asset A go once the path's
      // file record names asset B.
      if (latest.Asset != asset || r.Kind == kVerifiedRecord) parts_.erase(latest.Asset);
      if (r.Kind == kVerifiedRecord) parts_.erase(asset);
      // A verified file keeps 0 parts, so Live emits none for it.
      latest = {at, asset, r.Kind == kFileRecord ? r.Parts : 0};
    }
  }

  // Collects the places of records still in force: the no-resume record, folders, each file with
  // its accepted parts (same index filter as Finish), creations and pending deletes. The extra
  // reserved slot is for the no-resume record.
  std::vector<Place> Live() override {
    std::vector<Place> out;
    out.reserve(folders_.size() + files_.size() + creations_.size() + deletes_.size() + 1);
    if (noResume_) out.push_back(*noResume_);
    for (const auto& [path, at] : folders_) out.push_back(at);
    for (const auto& [path, latest] : files_) {
      out.push_back(latest.At);
      auto it = parts_.find(latest.Asset);
      if (latest.Parts < 1 || it == parts_.end()) continue;
      std::set<int64_t> seen;
      for (const auto& [index, at] : it->second) {
        if (index < latest.Parts && seen.insert(index).second) out.push_back(at);
      }
    }
    for (const auto& [path, at] : creations_) out.push_back(at);
    for (const auto& [asset, at] : deletes_) out.push_back(at);
    return out;
  }

 private:
  // The place and asset digest of a path's latest file record.
  struct Latest {
    Place At;
    uint64_t Asset = 0;
    int64_t Parts = 0;  // of a file in flight; 0 for a verified one
  };
  std::unordered_map<uint64_t, Place> folders_;
  std::unordered_map<uint64_t, Latest> files_;
  std::unordered_map<uint64_t, Place> creations_;
  std::unordered_map<uint64_t, Place> deletes_;
  // Part places by asset digest, each list in reading order, so the first place of a repeated
  // index is the one kept.
  std::unordered_map<uint64_t, std::vector<std::pair<int64_t, Place>>> parts_;
  std::optional<Place> noResume_;  // the run's "no-resume" record
};

}  // namespace

std::vector<std::string> LiveRecords(const std::vector<std::string>& records) {
  RecordFold fold;
  return resume::LiveOf(fold, records);
}

std::unique_ptr<resume::Journal::Fold> NewRecordFold() { return std::make_unique<RecordFold>(); }

// Looks among a folder's children for the asset that an unanswered create request may have made.
// Candidates share name and kind, are neither deleted nor already known, and were updated no
// earlier than `At` minus the skew; with At 1000 and skew 30, anything updated before 970 is
// ignored. Files must also be unfinished file assets of the recorded size. The most recently
// updated candidate wins, returned as a pointer into `children`.
const api::Asset* FindCreated(const JournalRecord& creating,
                              const std::vector<api::Asset>& children,
                              const std::unordered_set<std::string>& known, int64_t skewSeconds) {
  const api::Asset* found = nullptr;
  const auto earliest =
      std::chrono::system_clock::time_point(std::chrono::seconds(creating.At - skewSeconds));
  for (const auto& child : children) {
    const bool folder = child.Type == api::kAssetTypeFolder;
    if (child.Name != creating.Name || folder != creating.Folder || child.DeletedAt ||
        known.contains(child.ID) || !child.UpdatedAt || *child.UpdatedAt < earliest) {
      continue;
    }
    if (!folder && (child.Type != api::kAssetTypeFile || child.Filesize != creating.Size ||
                    child.UploadCompletedAt)) {
      continue;
    }
    if (!found || *child.UpdatedAt > *found->UpdatedAt) found = &child;
  }
  return found;
}

// An empty result means create the folder anew. Reuse requires the same recorded parent and an
// asset that is still live and still a folder.
std::string DecideFolder(const PreviousRun& previous, const std::string& path,
                         const std::string& parentAssetID, const AssetStatuses& statuses) {
  auto it = previous.Folders.find(path);
  if (it == previous.Folders.end() || parentAssetID.empty()) return "";
  const JournalRecord& r = it->second.Record;
  const api::Asset* status = nullptr;
  if (r.Parent != parentAssetID || !IsLive(statuses, r.Asset, &status)) return "";
  if (status->Type != api::kAssetTypeFolder) return "";
  return r.Asset;
}

// Entry stays set even when nothing is reused. Any change in parent, size, modification time,
// device or inode, or a dead asset, ends the decision.
FileDecision DecideFile(const PreviousRun& previous, const std::string& path, const EntryInfo& info,
                        const std::string& parentAssetID, const AssetStatuses& statuses,
                        int64_t nowUnix, int64_t marginSeconds) {
  FileDecision d;
  d.Entry = previous.File(path);
  if (!d.Entry) return d;
  const PreviousFile& r = d.Entry->Record;
  const api::Asset* status = nullptr;
  if (parentAssetID.empty() || r.Parent != resume::FoldKey(parentAssetID) || r.Size != info.Size ||
      r.ModifiedNs != info.ModifiedNs || r.Device != info.Identity.Device ||
      r.Inode != info.Identity.Inode || !IsLive(statuses, r.Asset, &status)) {
    return d;
  }
  if (r.Verified) {
    // A verified record without a hash falls back to comparing the server's file size.
    const bool same =
        r.XXHash.empty() ? status->Filesize == r.Size : status->Checksums.XXHash == r.XXHash;
    if (!status->IsCompleted() || status->IsFailed() || !same) return d;
    d.Reuse = FileDecision::Verified;
    d.ReusedBytes = r.Size;
    return d;
  }
  if (status->IsFailed()) return d;
  if (r.Parts < 1) return d;
  auto ranges = UploadPartRanges(r.Size, static_cast<size_t>(r.Parts));
  // With no ranges the recorded parts cannot be placed, so nothing is reused.
  if (!ranges) return d;
  // A completed upload holds every part, whatever the journal kept of the last ones.
  std::set<int64_t> accepted = d.Entry->Accepted;
  if (status->IsCompleted()) {
    for (int64_t i = 0; i < static_cast<int64_t>(ranges->size()); ++i) accepted.insert(i);
  }
  const bool missing = accepted.size() < ranges->size();
  // Missing parts need the full URL list and an expiry beyond the margin. With Expires 2000 and
  // margin 300, a current time of 1700 refuses reuse and 1699 allows it.
  if (missing && (static_cast<int64_t>(r.URLs.size()) != r.Parts || r.Expires == 0 ||
                  r.Expires - marginSeconds <= nowUnix)) {
    return d;
  }
  d.Reuse = FileDecision::Parts;
  d.AllIn = !missing;
  // Reused bytes are the lengths of the accepted parts' ranges.
  for (int64_t i : accepted) d.ReusedBytes += (*ranges)[static_cast<size_t>(i)].Length;
  d.Accepted = std::move(accepted);
  return d;
}

}  // namespace tandrel::upload
