#include "engine/resume/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/json.h"
#include "common/task.h"
#include "engine/fileutils/state_folder.h"

namespace tandrel::resume {
namespace {

constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kLockSuffix = ".lock";
// The new file of a rewrite, renamed over the journal once whole.
constexpr std::string_view kNewSuffix = ".new";
// A journal larger than this is not read: no real job writes one, and reading it would cost
// the memory the journal exists to save.
constexpr int64_t kMaxJournalBytes = int64_t{1} << 30;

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

std::string HeaderOf(const std::string& key) {
  return R"({"journal":1,"key":")" + key + R"("})";
}

// "<record>\t<checksum>\n"
void AppendLine(std::string& out, std::string_view record) {
  out.append(record);
  out += '\t';
  out += Checksum(record);
  out += '\n';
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

// The whole file at `path` (not followed as a link), at most kMaxJournalBytes.
Result<std::string> ReadJournalFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string data;
  struct stat st {};
  Result<std::string> out = [&]() -> Result<std::string> {
    if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail("The journal " + path + " is not a regular file");
    if (st.st_size > kMaxJournalBytes) return Fail("The journal " + path + " is too large");
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SystemError("read", path, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return std::move(data);
  }();
  ::close(fd);
  return out;
}

// Reads journal text line by line: checks each line and hands on its record, the header aside.
class LineReader {
 public:
  explicit LineReader(const std::string& key) : header_(HeaderOf(key)) {}

  // The complete lines at the start of `text` (a last line without its newline is left); how
  // many bytes they took.
  Result<size_t> Feed(std::string_view text, const std::function<void(std::string_view)>& add) {
    size_t used = 0;
    for (size_t end; (end = text.find('\n', used)) != std::string_view::npos; used = end + 1) {
      const std::string_view line = text.substr(used, end - used);
      const size_t tab = line.rfind('\t');
      if (tab == std::string_view::npos || !IsHex16(line.substr(tab + 1)) ||
          Checksum(line.substr(0, tab)) != line.substr(tab + 1)) {
        return Fail("a line fails its checksum");
      }
      const std::string_view record = line.substr(0, tab);
      if (!seenHeader_) {
        if (record != header_) return Fail("its header is not this journal's");
        seenHeader_ = true;
        continue;
      }
      add(record);
    }
    return used;
  }
  Result<void> End() const {
    if (!seenHeader_) return Fail("it has no header");
    return {};
  }

 private:
  const std::string header_;
  bool seenHeader_ = false;
};

// The records of a journal's text; fails with the reason it cannot be trusted. A last line
// without its newline was torn by a power cut and is dropped.
Result<std::vector<std::string>> ParseJournal(std::string_view text, const std::string& key) {
  std::vector<std::string> records;
  LineReader reader(key);
  if (auto fed = reader.Feed(text, [&](std::string_view r) { records.emplace_back(r); }); !fed) {
    return Fail(fed.error());
  }
  if (auto end = reader.End(); !end) return Fail(end.error());
  return records;
}

// Hands the records of the first `upTo` bytes of the journal at `path` to `add`, reading a
// piece at a time.
Result<void> StreamJournal(const std::string& path, int64_t upTo, const std::string& key,
                           const std::function<void(std::string_view)>& add) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  constexpr size_t kPiece = size_t{1} << 20;
  LineReader reader(key);
  std::string buffer;
  int64_t at = 0;
  Result<void> out = [&]() -> Result<void> {
    while (at < upTo) {
      const size_t kept = buffer.size();
      buffer.resize(kept + static_cast<size_t>(std::min<int64_t>(kPiece, upTo - at)));
      const ssize_t n = ::pread(fd, buffer.data() + kept, buffer.size() - kept, at);
      if (n < 0 && errno == EINTR) {
        buffer.resize(kept);
        continue;
      }
      if (n < 0) return Fail(SystemError("read", path, errno));
      if (n == 0) return Fail("The journal " + path + " is shorter than written");
      buffer.resize(kept + static_cast<size_t>(n));
      at += n;
      auto used = reader.Feed(buffer, add);
      if (!used) return Fail(used.error());
      buffer.erase(0, *used);
    }
    if (!buffer.empty()) return Fail("The journal " + path + " ends in a torn line");
    return reader.End();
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
  auto text = ReadJournalFile(j->path_);
  if (!text) {
    j->distrust_ = text.error().Message();
    return j;
  }
  auto records = ParseJournal(*text, key);
  if (!records) {
    j->distrust_ = "The journal " + j->path_ + " is not trusted: " + records.error().Message();
    return j;
  }
  j->previous_ = std::move(*records);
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

Result<void> Journal::Start(const std::vector<std::string>& records) {
  MutexLock lock(mu_);
  previous_.clear();
  previous_.shrink_to_fit();
  return replace(records);
}

void Journal::CompactWith(MakeFold makeFold, int64_t minBytes) {
  MutexLock lock(mu_);
  makeFold_ = std::move(makeFold);
  compactMinBytes_ = minBytes;
}

Result<int> Journal::WriteTemp(const std::vector<std::string>& records) const {
  const std::string temp = path_ + std::string(kNewSuffix);
  ::unlink(temp.c_str());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SystemError("create", temp, errno));
  // A piece at a time, so that the text of a large journal is never whole in memory.
  constexpr size_t kPiece = size_t{1} << 20;
  std::string text;
  AppendLine(text, HeaderOf(key_));
  for (size_t i = 0; i <= records.size(); ++i) {
    if (i < records.size()) AppendLine(text, records[i]);
    if (text.size() < kPiece && i < records.size()) continue;
    if (auto w = WriteAll(fd, text, temp); !w) {
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(w.error());
    }
    text.clear();
  }
  return fd;
}

Result<void> Journal::replace(const std::vector<std::string>& records) {
  if (removed_) return {};
  auto fd = WriteTemp(records);
  if (!fd) return Fail(failed_ = fd.error().Message());
  if (::rename((path_ + std::string(kNewSuffix)).c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::close(*fd);
    ::unlink((path_ + std::string(kNewSuffix)).c_str());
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
  // The first `upTo` bytes are whole lines that no one writes again: read without the lock.
  std::optional<int> fd;
  if (StreamJournal(path_, upTo, key_, [&](std::string_view r) { fold->Add(r); })) {
    if (auto made = WriteTemp(fold->Live())) fd = *made;
  }
  fold.reset();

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
    if (auto text = ReadJournalFile(path)) {
      // Only lines that pass their checksum name partial files to remove.
      if (auto records = ParseJournal(*text, key)) {
        for (const auto& record : *records) {
          auto value = json::Parse(record);
          if (!value || !value->is_object()) continue;
          auto partial = value->find("partial");
          if (partial == value->end() || !partial->is_string()) continue;
          const std::string p = partial->get<std::string>();
          struct stat ps {};
          if (IsPartialDownloadName(p) && ::lstat(p.c_str(), &ps) == 0 && S_ISREG(ps.st_mode)) {
            ::unlink(p.c_str());
          }
        }
      }
    }
    ::unlink(path.c_str());
    ::unlink(lockPath.c_str());
    ::close(lockFd);
    ++removed;
  }
  return removed;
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
