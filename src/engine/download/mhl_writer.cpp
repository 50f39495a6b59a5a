/*
 * Builds ASC MHL generation and chain XML and appends a generation to a tree's ascmhl folder.
 * AppendGeneration creates the folder and opens it without following a link, then takes an
 * exclusive flock on it and rereads the chain under that lock. It writes the generation under a
 * temporary name and links it to the first free number above the highest known one. Last, it
 * writes the chain with the new entry and renames that over the old chain. Escape and XmlCarries
 * share one rule for which characters XML can hold, and every time is formatted in UTC.
 */
#include "engine/download/mhl_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "engine/download/mhl_c4.h"
#include "engine/fileutils/fileutils.h"

namespace tandrel::download::mhl {
namespace {

std::tm Utc(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

// `text` escaped for element content and attribute values; characters XML cannot carry become
// U+FFFD.
std::string Escape(std::string_view text) {
  const std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  // Going byte by byte is safe here because the text is already valid UTF-8, and multibyte
  // sequences are all ≥ 0x80, so they reach the default case unchanged.
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Apostrophes are left as they are, since every attribute written here uses double quotes.
      case '"':
        out += "&quot;";
        break;
      // Written as references so that a reader's line-end and blank handling keeps them.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // The remaining control bytes and DEL become the three UTF-8 bytes of U+FFFD.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Writes `bytes` to a new file under a temporary name in `dirfd` and flushes it; its name.
Result<std::string> WriteTemporary(int dirfd, const std::string& bytes) {
  // Each thread has its own generator, so concurrent writers share no state when choosing names.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // O_EXCL fails on a name that already exists, and that name is retried with a new random value
  // up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".tandrel-%016llx.tmp",
                  static_cast<unsigned long long>(random()));
    // O_EXCL with O_NOFOLLOW means an existing file or link under this name is never opened or
    // written through.
    ScopedFd f{::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (f.fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SystemError("create", name, errno));
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
      // Writes interrupted by a signal are retried, and short writes continue from `done`.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error err = SystemError("write", name, errno);
        ::unlinkat(dirfd, name, 0);
        return Fail(err);
      }
      done += static_cast<size_t>(n);
    }
    // The bytes are flushed before the file gets a name, so whatever the chain later names is
    // already on disk.
    if (::fsync(f.fd) != 0) {
      Error err = SystemError("write", name, errno);
      ::unlinkat(dirfd, name, 0);
      return Fail(err);
    }
    return std::string(name);
  }
  return Fail("create: no free temporary name");
}

// Gives the temporary file its final name without replacing an entry there; false when taken.
Result<bool> LinkNew(int dirfd, const std::string& temp, const std::string& name) {
  // RENAME_NOREPLACE gives the name in one step and fails with EEXIST instead of replacing a
  // generation that is already there.
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL here is taken to mean the file system rejects the flag, and the linkat fallback below
  // runs.
  if (errno != EINVAL) return Fail(SystemError("rename", name, errno));
  // A file system without RENAME_NOREPLACE: a hard link fails as well when the name is taken.
  if (::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return Fail(SystemError("rename", name, errno));
  }
  ::unlinkat(dirfd, temp.c_str(), 0);
  return true;
}

// For "/d/Shots", filename() gives "Shots". For "/d/Shots/" filename() is empty, so the parent
// gives "Shots". For "/" both are empty and "root" is used.
std::string RootNameOf(const std::string& root) {
  std::filesystem::path p(root);
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();  // a trailing separator
  return name.empty() ? "root" : name;
}

}  // namespace

std::string_view ToString(Action a) {
  switch (a) {
    case Action::kVerified:
      return "verified";
    case Action::kFailed:
      return "failed";
    case Action::kOriginal:
      break;
  }
  // kOriginal, and any value the switch does not list, give "original".
  return "original";
}

// This accepts exactly the characters Escape keeps: valid UTF-8 with no control byte other than
// tab, LF or CR, and no DEL.
bool XmlCarries(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
  }
  return true;
}

std::string XmlDateTime(SystemTime t) {
  const std::tm tm = Utc(t);
  char buf[40];
  // The offset is always written as +00:00 because the fields come from gmtime_r.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string GenerationFileName(int64_t number, std::string_view rootName, SystemTime t) {
  const std::tm tm = Utc(t);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "_%Y-%m-%d_%H%M%SZ.mhl", &tm);
  char prefix[32];
  // %04lld pads only below four digits: 1 gives "0001_", while 12345 gives "12345_" uncut.
  std::snprintf(prefix, sizeof prefix, "%04lld_", static_cast<long long>(number));
  const size_t fixed = std::string_view(prefix).size() + std::string_view(stamp).size();
  // The root name is cut to the bytes left after the prefix and stamp, which is how a 300-byte
  // name comes out at exactly kMaxNameBytes.
  return prefix + fileutils::TrimFileName(rootName, fileutils::kMaxNameBytes - fixed) + stamp;
}

std::string GenerationXml(const CreatorInfo& info, const std::vector<HashEntry>& entries) {
  std::string x;
  x.reserve(512 + entries.size() * 256);
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n";
  x += "  <creatorinfo>\n";
  x += "    <creationdate>" + XmlDateTime(info.Created) + "</creationdate>\n";
  x += "    <hostname>" + Escape(info.Hostname) + "</hostname>\n";
  x += "    <tool version=\"" + Escape(info.ToolVersion) + "\">tandrel-transfer</tool>\n";
  x += "  </creatorinfo>\n";
  x += "  <processinfo>\n";
  x += "    <process>transfer</process>\n";
  x += "    <ignore><pattern>.DS_Store</pattern><pattern>ascmhl</pattern>"
       "<pattern>ascmhl/</pattern></ignore>\n";
  x += "  </processinfo>\n";
  // The hashes element is written only when there is at least one entry.
  if (!entries.empty()) {
    x += "  <hashes>\n";
    for (const auto& e : entries) {
      x += "    <hash>\n      <path size=\"" + std::to_string(e.Size) +
           "\" lastmodificationdate=\"" + XmlDateTime(e.Modified) + "\">" + Escape(e.Path) +
           "</path>\n";
      x += "      <xxh64 action=\"" + std::string(ToString(e.Action)) + "\" hashdate=\"" +
           XmlDateTime(e.HashDate) + "\">" + Escape(e.Xxh64) + "</xxh64>\n    </hash>\n";
    }
    x += "  </hashes>\n";
  }
  x += "</hashlist>\n";
  return x;
}

std::string ChainXml(const std::vector<ChainEntry>& chain) {
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
  for (const auto& e : chain) {
    x += "  <hashlist sequencenr=\"" + std::to_string(e.Sequence) + "\">\n";
    x += "    <path>" + Escape(e.Path) + "</path>\n";
    x += "    <c4>" + Escape(e.C4) + "</c4>\n";
    x += "  </hashlist>\n";
  }
  x += "</ascmhldirectory>\n";
  return x;
}

Result<std::string> AppendGeneration(const std::string& root, const CreatorInfo& info,
                                     const std::vector<HashEntry>& entries) {
  const std::string folder = root + "/" + kFolderName;
  // EEXIST is accepted even when the existing entry is a file or a link. The open below, with
  // O_DIRECTORY and O_NOFOLLOW, then fails for both.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return Fail(SystemError("create", folder, errno));
  }
  ScopedFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(SystemError("open", folder, errno));
  // Two jobs recording into one tree at once would each append to the chain it read.
  while (::flock(dir.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SystemError("lock", folder, errno));
  }
  // The chain is reread under the lock, so the number and chain used below include whatever
  // another job appended before. A chain that cannot be read stops the append here, before any
  // file is written.
  auto history = ReadChainAt(dir.fd);
  if (!history) return Fail(history.error());

  const std::string bytes = GenerationXml(info, entries);
  auto temp = WriteTemporary(dir.fd, bytes);
  if (!temp) return Fail(temp.error());
  // LastNumber also covers the numbers in the folder's .mhl file names. Each taken name then moves
  // on to the next number until LinkNew succeeds.
  int64_t number = history->LastNumber;
  std::string name;
  for (;;) {
    name = GenerationFileName(++number, RootNameOf(root), info.Created);
    auto linked = LinkNew(dir.fd, *temp, name);
    if (!linked) {
      ::unlinkat(dir.fd, temp->c_str(), 0);
      return Fail(linked.error());
    }
    if (*linked) break;
  }

  // The C4 is computed over exactly the bytes written to the generation file.
  history->Chain.push_back({number, name, C4ID(bytes)});
  auto chainTemp = WriteTemporary(dir.fd, ChainXml(history->Chain));
  if (!chainTemp) return Fail(chainTemp.error());
  // renameat replaces the old chain in one step, so a reader sees either the old chain or the new
  // one.
  if (::renameat(dir.fd, chainTemp->c_str(), dir.fd, kChainName) != 0) {
    Error err = SystemError("rename", folder + "/" + kChainName, errno);
    ::unlinkat(dir.fd, chainTemp->c_str(), 0);
    return Fail(err);
  }
  ::fsync(dir.fd);
  return name;
}

}  // namespace tandrel::download::mhl
