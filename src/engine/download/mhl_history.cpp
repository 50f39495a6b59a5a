/*
 * Reads an ASC MHL history folder below a root. The folder is opened without following a link. The
 * highest generation number comes from file names and chain sequence numbers together. Each chain
 * generation is then read in sequence order, checked against its C4 ID, and its xxh64 hashes are
 * merged by path, with later generations overriding earlier ones. A missing folder or chain gives
 * an empty History. A bad generation becomes a note rather than a failure, while an unreadable or
 * malformed chain fails the whole read.
 */
#include "engine/download/mhl_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <pugixml.hpp>

#include "common/strings.h"
#include "engine/download/mhl_c4.h"

namespace tandrel::download::mhl {
namespace {

// Reads the regular file `name` in `dirfd` (never through a link), up to `limit` bytes;
// `missing` tells a file that does not exist from one that cannot be read.
Result<std::string> ReadAt(int dirfd, const std::string& name, size_t limit,
                           bool* missing = nullptr) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; fstat then rejects anything that
  // is not a regular file. O_NOFOLLOW makes a link fail here.
  ScopedFd f{::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return Fail(SystemError("read", name, errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(SystemError("read", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(name + ": not a file");
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail(name + ": too large");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", name, errno));
    }
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat.
    if (out.size() + static_cast<size_t>(n) > limit) return Fail(name + ": too large");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Element names without a namespace prefix: writers may bind the namespace to one.
std::string_view LocalName(const pugi::xml_node& n) {
  // For example, "ascmhl:hashlist" gives "hashlist".
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// With no match this returns an empty node, whose text reads as "", so callers see an empty
// string.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  }
  return {};
}

// No DOCTYPE, no entities beyond the predefined ones and character references.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// The number of a generation file name "NNNN_..." (0 for other names).
int64_t GenerationNumber(std::string_view name) {
  // For example, "0012_batch.mhl" gives 12. "12_x.mhl" (fewer than four characters before '_') and
  // "abcd_x.mhl" (not a number) both give 0.
  if (name.size() < 4 || !name.ends_with(".mhl")) return 0;
  auto underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore < 4) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + underscore, n);
  return ec == std::errc() && end == name.data() + underscore ? n : 0;
}

int64_t LastNumberInFolder(int dirfd) {
  int64_t last = 0;
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate is
  // used and the caller's dirfd stays open. Any failure counts as 0.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return 0;
  }
  while (auto* e = ::readdir(dir)) last = std::max(last, GenerationNumber(e->d_name));
  ::closedir(dir);
  return last;
}

}  // namespace

ScopedFd::~ScopedFd() {
  if (fd >= 0) ::close(fd);
}

// For example, "a/b.mov" passes, while "/a", "a//b", "a/", "./a" and "a\\b" fail.
bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// One malformed hashlist fails the whole chain. A sequence number must be a whole integer of at
// least 1 after trimming, so " 3 " passes. Other elements are ignored.
Result<std::vector<ChainEntry>> ParseChain(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), kParseOptions)) {
    return Fail("not an XML document");
  }
  auto root = doc.document_element();
  if (LocalName(root) != "ascmhldirectory") return Fail("not an ASC MHL chain");
  std::vector<ChainEntry> entries;
  for (auto h : root.children()) {
    if (h.type() != pugi::node_element || LocalName(h) != "hashlist") continue;
    ChainEntry e;
    const std::string seq = std::string(TrimSpace(h.attribute("sequencenr").value()));
    auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), e.Sequence);
    if (seq.empty() || ec != std::errc() || end != seq.data() + seq.size() || e.Sequence < 1) {
      return Fail("a generation without a valid sequence number");
    }
    e.Path = std::string(TrimSpace(Child(h, "path").text().get()));
    e.C4 = std::string(TrimSpace(Child(h, "c4").text().get()));
    if (e.Path.empty() || e.C4.empty()) return Fail("a generation without its path or C4 ID");
    entries.push_back(std::move(e));
  }
  return entries;
}

// Returns false only for non-XML or a wrong root, before the map is touched, so a failed
// generation adds no hashes. Entries lacking xxh64 or a plain relative path are skipped, and hex
// values are trimmed and lowercased.
bool ParseGeneration(std::string_view xml, std::unordered_map<std::string, std::string>& hashes) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), kParseOptions)) return false;
  auto root = doc.document_element();
  if (LocalName(root) != "hashlist") return false;
  for (auto h : Child(root, "hashes").children()) {
    if (h.type() != pugi::node_element || LocalName(h) != "hash") continue;
    // Paths are compared as they are written; surrounding blanks are part of a name.
    std::string path = Child(h, "path").text().get();
    auto xxh = Child(h, "xxh64");
    if (!xxh || !IsPlainRelativePath(path)) continue;
    std::string hex = AsciiLower(TrimSpace(xxh.text().get()));
    if (!hex.empty()) hashes[path] = std::move(hex);
  }
  return true;
}

// LastNumber is the larger of the numbers in the folder's file names and the chain's sequence
// numbers; a missing chain leaves only the former.
Result<History> ReadChainAt(int dirfd) {
  History h;
  h.LastNumber = LastNumberInFolder(dirfd);
  bool missing = false;
  auto text = ReadAt(dirfd, kChainName, kMaxChainBytes, &missing);
  if (!text) {
    if (missing) return h;
    return Fail("the chain file can not be read: " + text.error().Message());
  }
  auto chain = ParseChain(*text);
  if (!chain) return Fail("the chain file can not be read: " + chain.error().Message());
  h.Chain = std::move(*chain);
  for (const auto& e : h.Chain) h.LastNumber = std::max(h.LastNumber, e.Sequence);
  return h;
}

Result<History> ReadHistory(const std::string& root) {
  const std::string folder = root + "/" + kFolderName;
  ScopedFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ENOENT) return History{};
    return Fail(SystemError("open", folder, errno));
  }
  auto h = ReadChainAt(dir.fd);
  if (!h) return h;
  // Later generations override earlier ones for the same path.
  std::vector<ChainEntry> inOrder = h->Chain;
  // The sort is stable, so entries with equal sequence numbers keep their chain order, and the
  // later one's hashes win.
  std::ranges::stable_sort(inOrder, {}, &ChainEntry::Sequence);
  for (const auto& e : inOrder) {
    // A generation must be a single name inside the opened folder, because it is read through
    // dir.fd.
    if (e.Path.find('/') != std::string::npos || e.Path == "." || e.Path == "..") {
      h->Notes.push_back("generation " + e.Path + " is outside the ascmhl folder: ignored");
      continue;
    }
    auto text = ReadAt(dir.fd, e.Path, kMaxGenerationBytes);
    if (!text) {
      h->Notes.push_back("generation ignored: " + text.error().Message());
    } else if (C4ID(*text) != e.C4) {
      h->Notes.push_back("generation " + e.Path + " does not match its C4 ID: ignored");
    } else if (!ParseGeneration(*text, h->Xxh64)) {
      h->Notes.push_back("generation " + e.Path + " can not be read: ignored");
    }
  }
  return h;
}

}  // namespace tandrel::download::mhl
