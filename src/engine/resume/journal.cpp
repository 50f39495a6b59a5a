#include "engine/resume/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/json.h"
#include "common/task.h"
#include "engine/fileutils/state_folder.h"

namespace tandrel::resume {
namespace {

constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kLockSuffix = ".lock";
// The new file of a rewrite, renamed over the journal once whole.
constexpr std::string_view kNewSuffix = ".new";
// A journal larger than this is not read: no real job writes one.
constexpr int64_t kMaxJournalBytes = int64_t{1} << 30;
// How much of a journal is read or written at a time: its text is never whole in memory.
constexpr size_t kPiece = size_t{1} << 20;

std::string Hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool IsHex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Checksum(std::string_view text) { return Hex16(XXH64(text.data(), text.size(), 0)); }

std::string HeaderOf(const std::string& key) { return R"({"journal":1,"key":")" + key + R"("})"; }

// "<record>\t<checksum>\n"
void AppendLine(std::string& out, std::string_view record) {
  out.append(record);
  out += '\t';
  out += Checksum(record);
  out += '\n';
}

// The record of a whole line ("<record>\t<checksum>", without its newline), when it passes its
// checksum.
std::optional<std::string_view> CheckedRecord(std::string_view line) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || !IsHex16(line.substr(tab + 1)) ||
      Checksum(line.substr(0, tab)) != line.substr(tab + 1)) {
    return std::nullopt;
  }
  return line.substr(0, tab);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Exactly `length` bytes of `fd` at `offset` into `out`.
Result<void> ReadAt(int fd, int64_t offset, size_t length, char* out, const std::string& path) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, length - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) return Fail("The journal " + path + " is shorter than written");
    got += static_cast<size_t>(n);
  }
  return {};
}

// A journal file opened for reading: a regular file, never followed as a link (nor waited on as
// a pipe), at most kMaxJournalBytes. Its descriptor and size.
Result<std::pair<int, int64_t>> OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = SystemError("stat", path, errno).Message();
  } else if (!S_ISREG(st.st_mode)) {
    problem = "The journal " + path + " is not a regular file";
  } else if (st.st_size > kMaxJournalBytes) {
    problem = "The journal " + path + " is too large";
  }
  if (!problem.empty()) {
    ::close(fd);
    return Fail(problem);
  }
  return std::pair{fd, static_cast<int64_t>(st.st_size)};
}

// Hands the records of the first `upTo` bytes of the journal at `path` to `add`, with their
// places, a piece at a time; fails at the first line that fails its check, or a header that is
// not `key`'s. Returns where the last whole line ends: a last line without its newline (torn by a
// power cut) is left out.
Result<int64_t> StreamJournal(const std::string& path, std::optional<int64_t> upTo,
                              const std::string& key,
                              const std::function<void(std::string_view, Journal::Place)>& add) {
  auto opened = OpenForReading(path);
  if (!opened) return Fail(opened.error());
  const auto [fd, size] = *opened;
  const int64_t end = upTo.value_or(size);
  const std::string header = HeaderOf(key);
  bool seenHeader = false;
  std::string buffer;
  int64_t at = 0;     // of the file, read so far
  int64_t whole = 0;  // of the file, in whole lines
  Result<int64_t> out = [&]() -> Result<int64_t> {
    while (at < end) {
      const size_t kept = buffer.size();
      const auto piece = static_cast<size_t>(std::min<int64_t>(kPiece, end - at));
      buffer.resize(kept + piece);
      if (auto r = ReadAt(fd, at, piece, buffer.data() + kept, path); !r) return Fail(r.error());
      at += static_cast<int64_t>(piece);
      size_t used = 0;
      for (size_t nl; (nl = buffer.find('\n', used)) != std::string::npos; used = nl + 1) {
        const auto record = CheckedRecord(std::string_view(buffer).substr(used, nl - used));
        if (!record) return Fail("a line fails its checksum");
        const Journal::Place place{whole, static_cast<int64_t>(nl + 1 - used)};
        whole += place.Length;
        if (seenHeader) {
          add(*record, place);
        } else if (*record != header) {
          return Fail("its header is not this journal's");
        } else {
          seenHeader = true;
        }
      }
      buffer.erase(0, used);
    }
    if (!seenHeader) return Fail("it has no header");
    return whole;
  }();
  ::close(fd);
  return out;
}

// A lock file, opened and held exclusively; -1 with errno when another holder has it.
int TakeLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::string> JournalFolder() { return fileutils::StateFolder("resume"); }

namespace {

// xxHash64 of each part, length-prefixed.
template <class Parts>
std::string KeyOf(const Parts& parts) {
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  for (std::string_view part : parts) {
    const std::string size = std::to_string(part.size()) + ":";
    XXH64_update(state, size.data(), size.size());
    XXH64_update(state, part.data(), part.size());
  }
  const uint64_t digest = XXH64_digest(state);
  XXH64_freeState(state);
  return Hex16(digest);
}

}  // namespace

std::string JournalKey(std::initializer_list<std::string_view> parts) { return KeyOf(parts); }
std::string JournalKey(const std::vector<std::string>& parts) { return KeyOf(parts); }

Journal::Journal(std::string folder, std::string key, int lockFd)
    : folder_(std::move(folder)),
      key_(std::move(key)),
      path_(folder_ + "/" + key_ + std::string(kJournalSuffix)) {
  MutexLock lock(mu_);
  lockFd_ = lockFd;
}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& folder, const std::string& key) {
  if (!IsHex16(key)) return Fail("Not a journal key: " + key);
  const std::string lockPath = folder + "/" + key + std::string(kLockSuffix);
  const int lockFd = TakeLock(lockPath);
  if (lockFd < 0) {
    if (errno == EWOULDBLOCK) return Fail("Another job is going on with this request");
    return Fail(SystemError("open", lockPath, errno));
  }
  std::unique_ptr<Journal> j(new Journal(folder, key, lockFd));
  struct stat st {};
  if (::lstat(j->path_.c_str(), &st) != 0 && errno == ENOENT) return j;  // no earlier run
  // Checked whole first, so that a damaged journal hands on no record at all.
  auto whole = StreamJournal(j->path_, std::nullopt, key, [](std::string_view, Place) {});
  if (!whole) {
    j->distrust_ = "The journal " + j->path_ + " is not trusted: " + whole.error().Message();
    return j;
  }
  j->previousBytes_ = *whole;
  return j;
}

Journal::~Journal() {
  MutexLock lock(mu_);
  compacted_.Wait(mu_, [this]() REQUIRES(mu_) { return !compacting_; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

Result<void> Journal::ReadPrevious(const std::function<void(std::string_view, Place)>& add) const {
  {
    MutexLock lock(mu_);
    if (started_) return Fail("The journal " + path_ + " was started already");
  }
  if (previousBytes_ == 0) return {};
  auto whole = StreamJournal(path_, previousBytes_, key_, add);
  if (!whole) return Fail(whole.error());
  if (*whole != previousBytes_) return Fail("The journal " + path_ + " changed while read");
  return {};
}

Result<void> Journal::Start(const std::vector<Place>& earlier,
                            const std::vector<std::string>& records) {
  MutexLock lock(mu_);
  started_ = true;
  if (removed_) return {};
  auto fd = WriteTemp(previousBytes_ > 0 ? earlier : std::vector<Place>{}, records);
  const std::string temp = path_ + std::string(kNewSuffix);
  if (!fd) return Fail(failed_ = fd.error().Message());
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::close(*fd);
    ::unlink(temp.c_str());
    return Fail(failed_ = SystemError("rename", path_, err).Message());
  }
  if (fd_ >= 0) ::close(fd_);
  struct stat st {};
  ::fstat(*fd, &st);
  fd_ = *fd;
  bytes_ = rewrittenBytes_ = static_cast<int64_t>(st.st_size);
  failed_.clear();
  return {};
}

void Journal::CompactWith(MakeFold makeFold, int64_t minBytes) {
  MutexLock lock(mu_);
  makeFold_ = std::move(makeFold);
  compactMinBytes_ = minBytes;
}

Result<int> Journal::WriteTemp(std::vector<Place> places,
                               const std::vector<std::string>& records) const {
  const std::string temp = path_ + std::string(kNewSuffix);
  ::unlink(temp.c_str());
  int from = -1;
  if (!places.empty()) {
    auto opened = OpenForReading(path_);
    if (!opened) return Fail(opened.error());
    from = opened->first;
  }
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (from >= 0) ::close(from);
    return Fail(SystemError("create", temp, err));
  }
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.Offset < b.Offset; });
  // A piece at a time, so that the text of a large journal is never whole in memory.
  Result<void> written = [&]() -> Result<void> {
    std::string text;
    AppendLine(text, HeaderOf(key_));
    const auto flush = [&](bool last) -> Result<void> {
      if (text.size() < kPiece && !last) return {};
      auto w = WriteAll(fd, text, temp);
      text.clear();
      return w;
    };
    for (const Place& place : places) {
      if (place.Length < 2 || place.Length > kMaxJournalBytes) {
        return Fail("The journal " + path_ + " has no line there");
      }
      const size_t at = text.size();
      text.resize(at + static_cast<size_t>(place.Length));
      if (auto r = ReadAt(from, place.Offset, static_cast<size_t>(place.Length), text.data() + at,
                          path_);
          !r) {
        return r;
      }
      // The line copied must be the one the fold was given: whole and passing its check.
      const std::string_view line(text.data() + at, static_cast<size_t>(place.Length) - 1);
      if (text.back() != '\n' || !CheckedRecord(line)) {
        return Fail("The journal " + path_ + " changed under its rewrite");
      }
      if (auto f = flush(false); !f) return f;
    }
    for (const auto& record : records) {
      AppendLine(text, record);
      if (auto f = flush(false); !f) return f;
    }
    return flush(true);
  }();
  if (from >= 0) ::close(from);
  if (!written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(written.error());
  }
  return fd;
}

void Journal::MaybeCompact() {
  if (!makeFold_ || compacting_ || removed_ || fd_ < 0 || !failed_.empty() ||
      bytes_ <= compactMinBytes_ || bytes_ <= 2 * rewrittenBytes_) {
    return;
  }
  compacting_ = true;
  const int64_t upTo = bytes_;
  Go([this, upTo] { Compact(upTo); });
}

void Journal::Compact(int64_t upTo) {
  std::unique_ptr<Fold> fold;
  {
    MutexLock lock(mu_);
    fold = makeFold_();
  }
  // The first `upTo` bytes are whole lines that no one writes again: read and copied without
  // the lock.
  std::optional<int> fd;
  auto folded =
      StreamJournal(path_, upTo, key_, [&](std::string_view r, Place at) { fold->Add(r, at); });
  if (folded && *folded == upTo) {
    std::vector<Place> live = fold->Live();
    fold.reset();
    if (auto made = WriteTemp(std::move(live), {})) fd = *made;
  }
  fold.reset();
  // The fold's maps are freed in this pool thread's malloc arena, which would keep them: several
  // compactions on several threads would add up to what a job never needs again.
  ::malloc_trim(0);

  MutexLock lock(mu_);
  const std::string temp = path_ + std::string(kNewSuffix);
  const auto done = [&]() REQUIRES(mu_) {
    appendedWhileCompacting_.clear();
    appendedWhileCompacting_.shrink_to_fit();
    compacting_ = false;
    MaybeCompact();  // what came meanwhile may already be due
    compacted_.NotifyAll();
  };
  // The old file stays whole until the rename; any failure keeps it and tries again only once
  // the file has doubled again.
  struct stat st {};
  if (!fd || removed_ || !failed_.empty() || ::fstat(*fd, &st) != 0 ||
      !WriteAll(*fd, appendedWhileCompacting_, temp) ||
      ::rename(temp.c_str(), path_.c_str()) != 0) {
    if (fd) ::close(*fd);
    ::unlink(temp.c_str());
    rewrittenBytes_ = bytes_;
    done();
    return;
  }
  ::close(fd_);
  fd_ = *fd;
  // The next compaction is due once the file doubled from its live records (what was appended
  // meanwhile is not folded yet).
  rewrittenBytes_ = static_cast<int64_t>(st.st_size);
  bytes_ = rewrittenBytes_ + static_cast<int64_t>(appendedWhileCompacting_.size());
  ++compactions_;
  done();
}

void Journal::write(std::string_view lines) {
  if (removed_ || fd_ < 0 || !failed_.empty()) return;
  if (auto w = WriteAll(fd_, lines, path_); !w) {
    failed_ = w.error().Message();
    return;
  }
  bytes_ += static_cast<int64_t>(lines.size());
  if (compacting_) appendedWhileCompacting_.append(lines);
  MaybeCompact();
}

void Journal::Append(std::string_view record) {
  std::string line;
  line.reserve(record.size() + 18);
  AppendLine(line, record);
  MutexLock lock(mu_);
  write(line);
}

void Journal::Append(const std::vector<std::string>& records) {
  if (records.empty()) return;
  std::string lines;
  for (const auto& r : records) AppendLine(lines, r);
  MutexLock lock(mu_);
  write(lines);
}

int64_t Journal::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

int Journal::Compactions() const {
  MutexLock lock(mu_);
  return compactions_;
}

std::string Journal::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}

void Journal::Remove() {
  MutexLock lock(mu_);
  if (removed_) return;
  removed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  if (!compacting_) ::unlink((path_ + std::string(kNewSuffix)).c_str());
  ::unlink((folder_ + "/" + key_ + std::string(kLockSuffix)).c_str());
  // Unlinked, the lock guards nothing: a job object that outlives its end must not keep it open.
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

int SweepJournals(const std::string& folder, std::chrono::system_clock::time_point now,
                  std::chrono::hours maxAge) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> keys;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() == 16 + kJournalSuffix.size() && name.ends_with(kJournalSuffix) &&
        IsHex16(name.substr(0, 16))) {
      keys.emplace_back(name.substr(0, 16));
    }
  }
  ::closedir(dir);

  int removed = 0;
  for (const auto& key : keys) {
    const std::string path = folder + "/" + key + std::string(kJournalSuffix);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - written < maxAge) continue;
    const std::string lockPath = folder + "/" + key + std::string(kLockSuffix);
    const int lockFd = TakeLock(lockPath);
    if (lockFd < 0) continue;  // a job still holds it
    // Only lines that pass their checksum name partial files to remove.
    (void)StreamJournal(path, std::nullopt, key, [](std::string_view record, Journal::Place) {
      auto value = json::Parse(record);
      if (!value || !value->is_object()) return;
      auto partial = value->find("partial");
      if (partial == value->end() || !partial->is_string()) return;
      const std::string p = partial->get<std::string>();
      struct stat ps {};
      if (IsPartialDownloadName(p) && ::lstat(p.c_str(), &ps) == 0 && S_ISREG(ps.st_mode)) {
        ::unlink(p.c_str());
      }
    });
    ::unlink(path.c_str());
    ::unlink(lockPath.c_str());
    ::close(lockFd);
    ++removed;
  }
  return removed;
}

uint64_t FoldKey(std::string_view key) { return XXH64(key.data(), key.size(), 0); }

std::vector<std::string> LiveOf(Journal::Fold& fold, const std::vector<std::string>& records) {
  // Each record's index stands for its place.
  for (size_t i = 0; i < records.size(); ++i) {
    fold.Add(records[i], {static_cast<int64_t>(i), 1});
  }
  std::vector<Journal::Place> live = fold.Live();
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  std::vector<std::string> out;
  out.reserve(live.size());
  for (const auto& place : live) out.push_back(records[static_cast<size_t>(place.Offset)]);
  return out;
}

bool IsPartialDownloadName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string_view::npos) return false;
  const std::string_view name = path.substr(slash + 1);
  constexpr std::string_view kPrefix = ".tandrel-", kSuffix = ".download";
  return name.size() == kPrefix.size() + 16 + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) && IsHex16(name.substr(kPrefix.size(), 16));
}

}  // namespace tandrel::resume
