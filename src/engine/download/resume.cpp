#include "engine/download/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "engine/download/file.h"

namespace tandrel::download {

namespace {

// The entry at `path` when it is one of the kind `mode` (never followed as a link).
std::optional<struct stat> EntryOfKind(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != mode) return std::nullopt;
  return st;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// A record this run can act on: a known kind, an asset, absolute paths where paths are given.
bool Usable(const ResumeRecord& r) {
  if (r.Asset.empty()) return false;
  if (r.Kind == kRecordPart) return r.Offset >= 0 && r.Length > 0;
  if (!IsAbsolute(r.Path)) return false;
  if (r.Kind == kRecordFile) return IsAbsolute(r.Partial);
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
  if (earlier.Resolution != now.Resolution || now.Size < 1 || earlier.Size != now.Size) {
    return false;
  }
  if (!now.Hash.empty() || !earlier.Hash.empty()) return earlier.Hash == now.Hash;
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
    run.Files[asset] = EarlierFile{std::move(r), {}};
  } else if (r.Kind == kRecordPart) {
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

std::vector<std::string> LiveRecordsOf(const EarlierRun& run) {
  std::vector<std::string> out;
  for (const auto& [asset, path] : run.Folders) out.push_back(json::Encode(FolderRecord(asset, path)));
  for (const auto& [asset, file] : run.Files) {
    out.push_back(json::Encode(file.Planned));
    for (const auto& [offset, length] : file.Parts) {
      out.push_back(json::Encode(PartRecord(asset, offset, length)));
    }
  }
  for (const auto& [asset, done] : run.Done) out.push_back(json::Encode(done));
  return out;
}

class RecordFold : public resume::Journal::Fold {
 public:
  void Add(std::string_view record) override { FoldRecord(run_, record); }
  std::vector<std::string> Live() override { return LiveRecordsOf(run_); }

 private:
  EarlierRun run_;
};

}  // namespace

std::vector<std::string> LiveRecords(const std::vector<std::string>& lines) {
  return LiveRecordsOf(FoldRecords(lines));
}

std::unique_ptr<resume::Journal::Fold> NewRecordFold() { return std::make_unique<RecordFold>(); }

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

bool IsDirectlyIn(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string name = p.filename().string();
  // Both absolute with a final separator, so that "/d/Reel" and "/d/Reel/" are one folder.
  return !name.empty() && name != "." && name != ".." &&
         (p.parent_path() / "").lexically_normal() == (fs::path(AbsolutePath(folder)) / "");
}

int64_t ModifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Resume::Resume(std::unique_ptr<resume::Journal> journal)
    : journal_(std::move(journal)), earlier_(FoldRecords(journal_->Previous())) {
  // The earlier records stay until the job ends: a run killed again goes on from both. (Start
  // lets go of the journal's copy, so it gets one of its own.)
  const std::vector<std::string> kept = journal_->Previous();
  (void)journal_->Start(kept);
  journal_->CompactWith(NewRecordFold);
}

std::string Resume::EarlierFolder(const std::string& assetID, const std::string& parent) const {
  auto it = earlier_.Folders.find(assetID);
  if (it == earlier_.Folders.end() || !IsDirectlyIn(it->second, parent)) return {};
  return EntryOfKind(it->second, S_IFDIR) ? it->second : std::string();
}

const ResumeRecord* Resume::EarlierDone(const std::string& assetID,
                                        const std::string& folder) const {
  auto it = earlier_.Done.find(assetID);
  if (it == earlier_.Done.end() || !IsDirectlyIn(it->second.Path, folder)) return nullptr;
  const ResumeRecord& done = it->second;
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
  if (!SameSource(planned, now) || !IsDirectlyIn(planned.Partial, folder) ||
      !resume::IsPartialDownloadName(planned.Partial)) {
    return nullptr;
  }
  auto st = EntryOfKind(planned.Partial, S_IFREG);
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
  reusedFiles_ += files;
  reusedBytes_ += bytes;
}

void Resume::append(const ResumeRecord& record) { journal_->Append(json::Encode(record)); }

}  // namespace tandrel::download
