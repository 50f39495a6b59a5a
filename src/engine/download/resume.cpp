/*
 * Folds an earlier run's journal lines into the lookup maps Resume serves (EarlierRun) and, in
 * parallel, into a fold of journal places that decides which lines survive into this run's journal
 * and its compactions. The constructor feeds every previous line to both folds, then starts the
 * journal with the surviving places. The lookups check each folded record against the disk with
 * lstat and against the planned folder before handing it out. The Record methods encode a
 * ResumeRecord as JSON and append it as one journal line.
 */
#include "engine/download/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/download/file.h"

namespace tandrel::download {

namespace {

// The entry at `path` when it is one of the kind `mode` (never followed as a link).
std::optional<struct stat> EntryOfKind(const std::string& path, mode_t mode) {
  struct stat st {};
  // lstat reports a link as a link, so a symlink fails the S_IFMT kind check instead of being
  // followed to its target.
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != mode) return std::nullopt;
  return st;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// A record this run can act on: a known kind, an asset, absolute paths where paths are given.
bool Usable(const ResumeRecord& r) {
  if (r.Asset.empty()) return false;
  // Part records carry no path, so only their range is checked; a zero-length range such as offset
  // 9, length 0 is dropped.
  if (r.Kind == kRecordPart) return r.Offset >= 0 && r.Length > 0;
  if (!IsAbsolute(r.Path)) return false;
  if (r.Kind == kRecordFile) return IsAbsolute(r.Partial);
  // Any other kind, such as "rename", falls through here and is rejected.
  return r.Kind == kRecordFolder || r.Kind == kRecordDone;
}

ResumeRecord FolderRecord(const std::string& assetID, const std::string& path) {
  ResumeRecord r;
  r.Kind = kRecordFolder;
  r.Asset = assetID;
  r.Path = path;
  return r;
}

ResumeRecord PartRecord(const std::string& assetID, int64_t offset, int64_t length) {
  ResumeRecord r;
  r.Kind = kRecordPart;
  r.Asset = assetID;
  r.Offset = offset;
  r.Length = length;
  return r;
}

}  // namespace

SourceState SourceStateOf(const File& file) {
  return {file.Size(), file.XXHash(), file.Updated(), file.Resolution()};
}

bool SameSource(const ResumeRecord& earlier, const SourceState& now) {
  // A size below 1 counts as unknown, so it never proves sameness, even when both sides are 0.
  if (earlier.Resolution != now.Resolution || now.Size < 1 || earlier.Size != now.Size) {
    return false;
  }
  // If either side has a hash, the hash alone decides: earlier "aa" against now "" is false,
  // whatever the update times say.
  if (!now.Hash.empty() || !earlier.Hash.empty()) return earlier.Hash == now.Hash;
  // Without hashes, the update time must be known (non-zero) now and equal to the recorded one.
  return now.Updated != 0 && earlier.Updated == now.Updated;
}

void FoldRecord(EarlierRun& run, std::string_view line) {
  ResumeRecord r;
  if (!json::Decode(line, r) || !Usable(r)) return;
  const std::string asset = r.Asset;
  if (r.Kind == kRecordFolder) {
    run.Folders[asset] = r.Path;
  } else if (r.Kind == kRecordFile) {
    run.Done.erase(asset);
    // A fresh EarlierFile with no parts, so a whole-file retry discards the parts recorded before
    // it.
    run.Files[asset] = EarlierFile{std::move(r), {}};
  } else if (r.Kind == kRecordPart) {
    // A part of an asset that has no planned file is ignored.
    if (auto it = run.Files.find(asset); it != run.Files.end()) {
      it->second.Parts.insert({r.Offset, r.Length});
    }
  } else {
    run.Files.erase(asset);
    run.Done[asset] = std::move(r);
  }
}

EarlierRun FoldRecords(const std::vector<std::string>& lines) {
  EarlierRun run;
  for (const auto& line : lines) FoldRecord(run, line);
  return run;
}

namespace {

// The download fold, a line at a time: reads records as FoldRecord does, but keeps their places
// by the digest of their asset, not the records.
class RecordFold : public resume::Journal::Fold {
 public:
  using Place = resume::Journal::Place;
  void Add(std::string_view line, Place place) override {
    ResumeRecord r;
    if (!json::Decode(line, r) || !Usable(r)) return;
    // Keyed by a digest of the asset ID, so the fold stores only places, not whole records.
    const uint64_t asset = resume::FoldKey(r.Asset);
    if (r.Kind == kRecordFolder) {
      folders_[asset] = place;
    } else if (r.Kind == kRecordFile) {
      done_.erase(asset);
      files_[asset] = {place, {}};
    } else if (r.Kind == kRecordPart) {
      if (auto it = files_.find(asset); it != files_.end()) {
        // try_emplace keeps the first place of a repeated range, so a duplicate part line is not
        // carried over twice.
        it->second.Parts.try_emplace({r.Offset, r.Length}, place);
      }
    } else {
      files_.erase(asset);
      done_[asset] = place;
    }
  }

  // The places of every record the fold still holds: folders, each planned file with its parts,
  // and finished files; the order follows the unordered maps.
  std::vector<Place> Live() override {
    std::vector<Place> out;
    for (const auto& [asset, place] : folders_) out.push_back(place);
    for (const auto& [asset, file] : files_) {
      out.push_back(file.Planned);
      for (const auto& [range, place] : file.Parts) out.push_back(place);
    }
    for (const auto& [asset, place] : done_) out.push_back(place);
    return out;
  }

 private:
  struct Planned {
    Place Planned;
    std::map<std::pair<int64_t, int64_t>, Place> Parts;
  };
  std::unordered_map<uint64_t, Place> folders_;
  std::unordered_map<uint64_t, Planned> files_;
  std::unordered_map<uint64_t, Place> done_;
};

}  // namespace

std::vector<std::string> LiveRecords(const std::vector<std::string>& lines) {
  RecordFold fold;
  return resume::LiveOf(fold, lines);
}

std::unique_ptr<resume::Journal::Fold> NewRecordFold() { return std::make_unique<RecordFold>(); }

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // If the working directory cannot be read, the path comes back unchanged, possibly relative.
  return ec ? path : abs.lexically_normal().string();
}

// Compares the normalised parent of `path` with the absolute folder, both ending in a separator:
// "/d/Reel/sub/a.mov" has parent "/d/Reel/sub/", which differs from "/d/Reel/"; a trailing-slash
// path has an empty filename and is refused.
bool IsDirectlyIn(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string name = p.filename().string();
  // Both absolute with a final separator, so that "/d/Reel" and "/d/Reel/" are one folder.
  return !name.empty() && name != "." && name != ".." &&
         (p.parent_path() / "").lexically_normal() == (fs::path(AbsolutePath(folder)) / "");
}

int64_t ModifiedNs(const struct stat& st) {
  // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Resume::Resume(std::unique_ptr<resume::Journal> journal) : journal_(std::move(journal)) {
  // The earlier records that still hold stay until the job ends: a run killed again goes on from
  // both runs.
  RecordFold fold;
  // Each line goes into both folds, so the lines carried into this run's journal match what
  // earlier_ keeps.
  auto read = journal_->ReadPrevious([&](std::string_view line, resume::Journal::Place place) {
    FoldRecord(earlier_, line);
    fold.Add(line, place);
  });
  if (read) {
    (void)journal_->Start(fold.Live());
  } else {
    // A failed read may have folded part of the lines, so earlier_ is cleared and nothing earlier
    // is reused or carried over.
    earlier_ = {};
    (void)journal_->Start({});
  }
  journal_->CompactWith(NewRecordFold);
}

std::string Resume::EarlierFolder(const std::string& assetID, const std::string& parent) const {
  auto it = earlier_.Folders.find(assetID);
  // The folder must sit directly in `parent` now and still be a directory; lstat rejects a link to
  // one.
  if (it == earlier_.Folders.end() || !IsDirectlyIn(it->second, parent)) return {};
  return EntryOfKind(it->second, S_IFDIR) ? it->second : std::string();
}

const ResumeRecord* Resume::EarlierDone(const std::string& assetID,
                                        const std::string& folder) const {
  auto it = earlier_.Done.find(assetID);
  if (it == earlier_.Done.end() || !IsDirectlyIn(it->second.Path, folder)) return nullptr;
  const ResumeRecord& done = it->second;
  // Size, modification time in ns and inode must all match, so a touched, replaced or rewritten
  // file is not reused.
  auto st = EntryOfKind(done.Path, S_IFREG);
  if (!st || st->st_size != done.Size || ModifiedNs(*st) != done.Mtime ||
      st->st_ino != done.Inode) {
    return nullptr;
  }
  return &done;
}

const EarlierFile* Resume::EarlierPartial(const std::string& assetID, const std::string& folder,
                                          const SourceState& now) const {
  auto it = earlier_.Files.find(assetID);
  if (it == earlier_.Files.end()) return nullptr;
  const ResumeRecord& planned = it->second.Planned;
  // Source, location and partial-file name are checked before the disk is touched.
  if (!SameSource(planned, now) || !IsDirectlyIn(planned.Partial, folder) ||
      !resume::IsPartialDownloadName(planned.Partial)) {
    return nullptr;
  }
  auto st = EntryOfKind(planned.Partial, S_IFREG);
  // A partial longer than the recorded size cannot be this download; a shorter one is simply
  // incomplete.
  if (!st || st->st_ino != planned.Inode || st->st_size > planned.Size) return nullptr;
  return &it->second;
}

void Resume::DropEarlierPartial(const std::string& assetID) const {
  auto it = earlier_.Files.find(assetID);
  if (it == earlier_.Files.end()) return;
  const std::string& partial = it->second.Planned.Partial;
  // unlink never follows a link; the name says it is a partial download of this helper.
  if (resume::IsPartialDownloadName(partial) && EntryOfKind(partial, S_IFREG)) {
    ::unlink(partial.c_str());
  }
}

void Resume::RecordFolder(const std::string& assetID, const std::string& path) {
  append(FolderRecord(assetID, AbsolutePath(path)));
}

void Resume::RecordFile(const File& file) {
  struct stat st {};
  // Without the partial on disk there is no inode to record, so nothing is written.
  if (::lstat(file.WritePath().c_str(), &st) != 0) return;
  const SourceState source = SourceStateOf(file);
  ResumeRecord r;
  r.Kind = kRecordFile;
  r.Asset = file.AssetID();
  r.Path = AbsolutePath(file.Path());
  r.Partial = AbsolutePath(file.WritePath());
  r.Size = source.Size;
  r.Hash = source.Hash;
  r.Updated = source.Updated;
  r.Resolution = source.Resolution;
  r.Inode = st.st_ino;
  append(r);
}

void Resume::RecordPart(const std::string& assetID, const transfer::ByteRange& range) {
  append(PartRecord(assetID, range.Offset, range.Length));
}

void Resume::RecordDone(const File& file) {
  struct stat st {};
  // The size stored is the one on disk, not the service's, and it is what EarlierDone later
  // compares.
  if (::lstat(file.Path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const SourceState source = SourceStateOf(file);
  ResumeRecord r;
  r.Kind = kRecordDone;
  r.Asset = file.AssetID();
  r.Path = AbsolutePath(file.Path());
  r.Size = st.st_size;
  r.Hash = source.Hash;
  r.Updated = source.Updated;
  r.Resolution = source.Resolution;
  r.Mtime = ModifiedNs(st);
  r.Inode = st.st_ino;
  append(r);
}

void Resume::CountReused(int64_t files, int64_t bytes) {
  // Each counter updates atomically on its own; a reader may see the two out of step.
  reusedFiles_ += files;
  reusedBytes_ += bytes;
}

void Resume::append(const ResumeRecord& record) { journal_->Append(json::Encode(record)); }

}  // namespace tandrel::download
