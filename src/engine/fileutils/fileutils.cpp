/*
 * Implements the file-name and file-content helpers on POSIX calls, ICU and xxHash. The name
 * functions depend on each other: ExtensionStart gives the split that TrimFileName, NumberedName
 * and RemoveExtension use. FirstFreeName walks NumberedName candidates through a caller's
 * existence test, and UniquePath plugs EntryExists and Join into it. RemoveEntryAt recurses
 * through directory descriptors, and XXHash opens a file and hands the descriptor to XXHashOf. The
 * only shared state is the NFC normalizer, which is fetched once.
 */
#include "engine/fileutils/fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/block_pool.h"
#include "common/format.h"

namespace tandrel::fileutils {
namespace {

// Large sequential reads keep the hash close to the disk's speed on multi-gigabyte files.

// The characters that file systems (Windows' above all) refuse in a file name.
constexpr std::string_view kUnsafeNameChars = ":/\\\"<>|?*";

// Closes the descriptor when the scope ends, so XXHash releases it on each return path. It is not
// copyable, which prevents a second close.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Position of the extension's dot in the last path element, or npos.
size_t ExtensionStart(std::string_view name) {
  // Scans backwards and stops at the first separator, so a dot in a folder name never counts:
  // "dir.d/clip" gives npos and ".bashrc" gives 0.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool PathExists(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links, so a dangling link reports ENOENT and counts as missing. Any other errno,
  // such as ENOTDIR, counts as present.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string CleanupFileName(std::string_view name) {
  if (name.empty()) return "Untitled";
  // For a name of spaces only, npos becomes length 0, so the result is empty rather than
  // "Untitled".
  size_t last = name.find_last_not_of(' ');
  std::string out(name.substr(0, last == std::string_view::npos ? 0 : last + 1));
  for (char& c : out) {
    // The unsigned cast keeps UTF-8 bytes of 0x80 and above unchanged, since they compare above
    // 0x7f.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || kUnsafeNameChars.find(c) != std::string_view::npos) c = '-';
  }
  return out;
}

std::string TrimFileName(std::string_view name, size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  const size_t dot = ExtensionStart(name);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  // With 255 bytes, an extension of up to 63 bytes (dot included) is kept; a longer one is cut
  // together with the base.
  if (ext.size() > maxBytes / 4) ext = "";
  std::string_view base = name.substr(0, name.size() - ext.size());
  // Example: 90 three-byte characters plus ".mov" is 274 bytes, so keep = min(270, 251) = 251.
  // Offsets 251 and 250 are continuation bytes, so keep backs up to 249 and the result is 253
  // bytes.
  size_t keep = std::min(base.size(), maxBytes - ext.size());
  // Back up over continuation bytes so that no character is cut in two.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(base.substr(0, keep)) + std::string(ext);
}

std::string NumberedName(std::string_view name, int64_t n, size_t maxBytes) {
  const size_t dot = ExtensionStart(name);
  // With no dot, substr(0, npos) makes the whole name the base.
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string suffix(1, ' ');
  suffix += std::to_string(n);
  suffix += ext;
  // When the number and extension alone fill maxBytes, the whole string is trimmed as one name.
  if (suffix.size() >= maxBytes) return TrimFileName(std::string(base) + suffix, maxBytes);
  // For "clip.mov" and 2, the suffix is " 2.mov", the base "clip" fits within 249 bytes, and the
  // result is "clip 2.mov".
  return TrimFileName(base, maxBytes - suffix.size()) + suffix;
}

namespace {

// ICU's NFC normalizer, fetched once. ICU makes it lazily behind its own atomics, which
// ThreadSanitizer does not see (ICU is not built with it): two downloads planning at once would
// read as a race on the new object. A function-local static orders every use after the fetch.
const icu::Normalizer2* NfcNormalizer() {
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfc;
}

}  // namespace

std::string NameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  const icu::Normalizer2* nfc = NfcNormalizer();
  if (nfc) {
    // Fold, then compose again: folding can leave a decomposed sequence behind.
    icu::UnicodeString folded = nfc->normalize(text, status).foldCase();
    if (U_SUCCESS(status)) text = nfc->normalize(folded, status);
  }
  // When a normalisation step fails, the key falls back to case folding alone.
  if (U_FAILURE(status)) text = text.foldCase();
  std::string out;
  text.toUTF8String(out);
  return out;
}

Result<bool> EntryExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link, even a dangling one, counts as taken.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SystemError("lstat", path, errno));
}

Result<std::string> FirstFreeName(std::string_view name, const NameTakenFunc& taken) {
  std::string candidate(name);
  // The name itself is tried first, then NumberedName 1 up to kMaxNumberedNames. The check fails
  // only after candidate kMaxNumberedNames has also been found taken.
  for (int64_t counter = 1;; ++counter) {
    auto isTaken = taken(candidate);
    if (!isTaken) return Fail(isTaken.error());
    if (!*isTaken) return candidate;
    if (counter > kMaxNumberedNames) {
      return Fail(Sprintf("No free name like %s after %lld tries", std::string(name).c_str(),
                          static_cast<long long>(kMaxNumberedNames)));
    }
    candidate = NumberedName(name, counter);
  }
}

Result<void> RemoveEntryAt(int dirfd, const std::string& name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link show up as a non-directory, so the link is unlinked and never
  // its target.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SystemError("stat", name, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return Fail(SystemError("unlink", name, errno));
    return {};
  }
  // If the entry was replaced by a link after the fstatat, O_NOFOLLOW makes the open fail instead
  // of entering the link's target.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", name, errno));
  // On success the DIR takes over fd and closedir releases it, so fd is closed by hand only on
  // failure.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return Fail(SystemError("open", name, errno));
  }
  // The names are collected before any removal, so the directory is not changed while readdir
  // walks it.
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  Result<void> removed;
  for (const auto& entry : entries) {
    // Each level recurses through its own descriptor, so the depth of recursion equals the depth
    // of the tree.
    removed = RemoveEntryAt(::dirfd(dir), entry);
    if (!removed) break;
  }
  ::closedir(dir);
  if (!removed) return removed;
  // ENOENT is accepted here as well, in case the directory is already gone.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(SystemError("rmdir", name, errno));
  return {};
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // The separator is added only when both parts are non-empty, so "" + "c" gives "c" and "/a/" +
  // "" gives "/a/".
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  if (joined.empty()) return "";
  // Normalising collapses the double slash that an absolute name produces: "/a" + "/etc/passwd"
  // becomes "/a/etc/passwd".
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Result<std::string> UniquePath(std::string_view name, const std::filesystem::path& folder) {
  const std::string folderText = folder.string();
  // Each candidate is tested with EntryExists on the joined path, so links count as taken and only
  // ENOENT means free.
  auto free = FirstFreeName(
      name, [&](const std::string& n) { return EntryExists(Join(folderText, n)); });
  if (!free) return Fail(free.error());
  return Join(folderText, *free);
}

Result<int64_t> GetFileSize(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path.native(), errno));
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> XXHash(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path.native(), errno));
  FdCloser closer(fd);
  return XXHashOf(fd, path.native());
}

Result<std::string> XXHashOf(int fd, std::string_view name) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(),
                                                                   &XXH64_freeState);
  if (!state || XXH64_reset(state.get(), 0) != XXH_OK) return Fail("xxhash: cannot make a state");
  PooledBlock buffer;
  for (off_t offset = 0;;) {
    // pread reads at an explicit offset, so the descriptor's position is never moved.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      // A read cut short by a signal is simply retried at the same offset.
      if (errno == EINTR) continue;
      return Fail(SystemError("read", name, errno));
    }
    if (n == 0) break;
    XXH64_update(state.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  return Hex16(XXH64_digest(state.get()));
}

std::string RemoveExtension(std::string_view name) {
  // npos from ExtensionStart keeps the whole name.
  return std::string(name.substr(0, ExtensionStart(name)));
}

}  // namespace tandrel::fileutils
