/*
 * Plans where downloaded assets land and how a finished download takes its place. LocalName turns
 * a service name into one element of a path. CreateLocalPath checks that element, then, under
 * TakenNames::ChooseIn's lock, picks a path from the conflict rule, what lstat finds there and the
 * names the job already took. ClaimLocalPath only records an entry from an earlier run. A download
 * is written to a file from CreateTemporaryFile and then given its name by MoveToFinalName, whose
 * `replace` comes from the chosen LocalPath::Replace.
 */
#include "engine/download/local_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/format.h"
#include "engine/fileutils/fileutils.h"

namespace tandrel::download {

namespace {

// The search set is built with an explicit length of 3 because a literal with an embedded NUL
// would otherwise end there, and NUL would not be searched for.
bool IsSafeElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= fileutils::kMaxNameBytes &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A descriptor of an open folder, closed with the scope.
class FolderHandle {
 public:
  // A failed open leaves fd_ negative with errno set; callers test get() < 0 and read errno at
  // once.
  explicit FolderHandle(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, so each descriptor is closed exactly once.
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// For "/d/clip.mov" this gives "/d", and NameOf gives "clip.mov".
std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}
std::string NameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Lookups and inserts in ChooseIn both go through this key, so two names with one NameKey count as
// the same name.
std::string TakenNames::key(const std::string& name) { return fileutils::NameKey(name); }

std::string LocalName(std::string_view name, std::string_view resolution, bool isVideo) {
  std::string local = fileutils::CleanupFileName(name);
  if (local.empty()) local = "Untitled";  // a name of blanks only
  // Keeps the length, so "." becomes "-" and ".." becomes "--".
  if (local == "." || local == "..") local.assign(local.size(), '-');
  // For example "h264_540" is a proxy, while "" and "original" are not.
  const bool proxy = !resolution.empty() && resolution != "original";
  if (proxy && isVideo) local = fileutils::RemoveExtension(local) + ".mp4";
  local = fileutils::TrimFileName(local);
  // Trimming a long name can again leave nothing or only dots, so those fall back once more.
  if (local.empty() || local == "." || local == "..") local = "Untitled";
  return local;
}

Result<LocalPath> CreateLocalPath(const std::string& localName, const std::string& assetType,
                                  int64_t filesize, const std::string& folder,
                                  const ConflictResolutionType& setting,
                                  TakenNames& names) {
  // Checked before any file system call, so "..", "a/b" or "" never reach lstat or a removal.
  if (!IsSafeElement(localName)) {
    return Fail(Sprintf("Skipping download because the name is not a valid local name: %s",
                        fileutils::CleanupFileName(localName).c_str()));
  }
  const bool isFolder = assetType == "folder";
  auto choice = names.ChooseIn(folder, [&](const auto& jobTook) -> Result<LocalPath> {
    auto numbered = [&]() -> Result<LocalPath> {
      // A candidate counts as taken when the job chose it or an entry exists. For example, with
      // "clip.mov" on disk and "clip 1.mov" taken by the job, the result is "clip 2.mov".
      auto free = fileutils::FirstFreeName(localName, [&](const std::string& n) -> Result<bool> {
        if (jobTook(n)) return true;
        return fileutils::EntryExists(fileutils::Join(folder, n));
      });
      if (!free) return Fail("Skipping download because no local name is free: " + free.error().Message());
      return LocalPath{*free, fileutils::Join(folder, *free), false};
    };
    // Another asset of this job has this name here: each asset gets a file of its own.
    if (jobTook(localName)) return numbered();

    const std::string path = fileutils::Join(folder, localName);
    struct stat st;
    // lstat looks at a link itself, never its target. Only ENOENT means the name is free; any
    // other error fails instead of guessing.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return LocalPath{localName, path, false};
      return Fail("Skipping download because the local path can not be used: " +
                  SystemError("lstat", path, errno).Message());
    }
    if (setting == kConflictSkip) {
      if (isFolder) return LocalPath{localName, path, false};
      // A regular file whose size differs is replaced when the download finishes. For example,
      // with 3 bytes on disk and a filesize of 4, the result has Replace true. A file of equal
      // size, or a link or other kind of entry, fails.
      if (S_ISREG(st.st_mode) && st.st_size != filesize) return LocalPath{localName, path, true};
      return Fail(Sprintf("Skipping download because the %s already exists: %s", assetType.c_str(),
                          path.c_str()));
    }
    if (setting == kConflictOverwrite) {
      // A file replaces a file or link when it is finished; anything else makes room now.
      if (!isFolder && !S_ISDIR(st.st_mode)) return LocalPath{localName, path, true};
      // Removal is by name through the folder's descriptor. If the folder cannot be opened, that
      // counts as not removable.
      FolderHandle dir(folder);
      const bool removed =
          dir.get() >= 0 && fileutils::RemoveEntryAt(dir.get(), localName).has_value();
      if (!removed) {
        return Fail(Sprintf("Skipping download because the existing %s can not be overwritten: %s",
                            assetType.c_str(), path.c_str()));
      }
      // Replace is false because the entry is already gone.
      return LocalPath{localName, path, false};
    }
    // "keep-both", and no rule or an unknown one: never touch what is there.
    return numbered();
  });
  return choice;
}

// The returned path is rebuilt from `folder` and the last element of `path`. The only failure is a
// name the job already chose there; otherwise ChooseIn records it.
Result<LocalPath> ClaimLocalPath(const std::string& path, const std::string& folder, bool replace,
                                 TakenNames& names) {
  const std::string name = NameOf(path);
  return names.ChooseIn(folder, [&](const auto& jobTook) -> Result<LocalPath> {
    if (jobTook(name)) return Fail("The local name is taken by another asset: " + path);
    return LocalPath{name, fileutils::Join(folder, name), replace};
  });
}

Result<std::string> CreateTemporaryFile(const std::string& folder) {
  FolderHandle dir(folder);
  if (dir.get() < 0) return Fail(SystemError("open", folder, errno));
  // Seeded once per thread, so concurrent callers never share generator state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Up to 100 random names are tried. EEXIST moves on to the next name; any other error stops at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".tandrel-%016llx.download",
                  static_cast<unsigned long long>(random()));
    // O_EXCL makes this a new file of its own, and O_NOFOLLOW refuses a link at that name.
    int fd = ::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::close(fd);
      return fileutils::Join(folder, name);
    }
    if (errno != EEXIST) return Fail(SystemError("create", fileutils::Join(folder, name), errno));
  }
  return Fail("create: no free temporary name in " + folder);
}

// Only the last elements of both paths are used, renamed inside the folder of `path`, so
// `tempPath` must lie in that same folder.
Result<void> MoveToFinalName(const std::string& tempPath, const std::string& path, bool replace) {
  const std::string folder = FolderOf(path);
  FolderHandle dir(folder);
  if (dir.get() < 0) return Fail(SystemError("open", folder, errno));
  const std::string from = NameOf(tempPath), to = NameOf(path);
  struct stat st;
  // With replace, a directory at the target is refused up front rather than handed to rename.
  if (replace && ::fstatat(dir.get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return Fail(SystemError("rename", path, EISDIR));
  }
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(dir.get(), from.c_str(), dir.get(), to.c_str(), flags) == 0) return {};
  // EINVAL without replace is taken as RENAME_NOREPLACE being unsupported. The fallback links the
  // file under its final name, which fails if the name exists, and then drops the temporary name.
  if (errno != EINVAL || replace) return Fail(SystemError("rename", path, errno));
  // A file system without RENAME_NOREPLACE: a hard link fails as well when the name is taken.
  if (::linkat(dir.get(), from.c_str(), dir.get(), to.c_str(), 0) != 0)
    return Fail(SystemError("rename", path, errno));
  ::unlinkat(dir.get(), from.c_str(), 0);
  return {};
}

}  // namespace tandrel::download
