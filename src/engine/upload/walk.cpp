/*
 * Turns a local folder into a job's item list. The root folder comes first, then a depth-first
 * walk that adds each folder before its contents and visits each folder's names in byte order.
 * Entries that cannot be read, have names that are not UTF-8, or are neither regular files nor
 * folders go to the skipped-item handler. Hidden names when excluded, .DS_Store and links are
 * dropped without a report. CleanPath, BaseName and StatPath are the path helpers used by the root
 * check and the walk.
 */
#include "engine/upload/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/format.h"
#include "engine/upload/folder.h"

namespace tandrel::upload {

namespace {

// The fields are references to the caller's context, handler and item list, so a Walker must not
// outlive the GetFolderContents call that made it.
struct Walker {
  const ContextPtr& ctx;
  const std::string& jobID;
  bool includeHidden;
  const SkippedItemHandler& skipped;
  std::vector<std::shared_ptr<transfer::JobItem>>& items;

  // Without a handler, a skipped entry is dropped with no report.
  void skip(const std::string& path, const std::optional<EntryInfo>& info, Error err) const {
    if (skipped) skipped(path, info, err);
  }

  // Lists the folder and adds its entries below `parentID`.
  void WalkFolder(const std::string& dir, const std::string& parentID) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      skip(dir, std::nullopt, SystemError("open", EscapeControls(dir), errno));
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; errno, cleared before the loop, is what
    // tells the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int readErr = errno;
    ::closedir(d);
    // After a read error the names read so far are still walked.
    if (readErr != 0) skip(dir, std::nullopt, SystemError("read", EscapeControls(dir), readErr));
    // std::string compares as unsigned bytes: the byte order of the names.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Cancellation is checked before each entry. Items already added stay in the list.
      if (ctx && ctx->Done()) return;
      visit(dir + "/" + name, name, parentID);
    }
  }

  void visit(const std::string& path, const std::string& name, const std::string& parentID) {
    // lstat is used here (followLinks false), so a link shows as a link and is dropped below
    // instead of being followed.
    auto st = StatPath(path, false);
    if (!st) {
      skip(path, std::nullopt,
           Error(Sprintf("Failed to read: \"%s\"\n%s", EscapeControls(path).c_str(),
                         st.error().Message().c_str())));
      return;
    }
    // The hidden check comes after stat, so a hidden entry that cannot be stat'd is still reported
    // as skipped.
    if (!includeHidden && name.starts_with('.')) return;
    // Finder's metadata, and a folder of that name with everything inside it.
    if (name == ".DS_Store") return;
    if (st->IsLink) return;
    if (!IsValidUtf8(name)) {
      skip(path, st->Info,
           Error(Sprintf("Skipping upload. The name is not valid UTF-8: \"%s\"",
                         EscapeControls(path).c_str())));
      return;
    }
    if (st->IsDir) {
      // The folder is pushed before walking it, so in `items` a parent always precedes its
      // children.
      auto folder = NewFolder(name, path, jobID);
      folder->SetParentID(parentID);
      items.push_back(folder);
      WalkFolder(path, folder->ID());
    } else if (st->IsRegular) {
      auto file = NewFile(path, jobID, st->Info);
      file->SetParentID(parentID);
      items.push_back(file);
    } else {
      skip(path, st->Info,
           Error(Sprintf("Skipping upload. Not a regular file or folder: \"%s\"",
                         EscapeControls(path).c_str())));
    }
  }
};

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string BaseName(const std::string& path) {
  // For "a/b/", end points at 'b' and the result is "b". For "///" there is no other character, so
  // "/" is returned; "" gives ".".
  const size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return path.empty() ? "." : path.substr(0, 1);
  const size_t sep = path.find_last_of("/\\", end);
  const size_t start = sep == std::string::npos ? 0 : sep + 1;
  return path.substr(start, end + 1 - start);
}

Result<StatResult> StatPath(const std::string& path, bool followLinks) {
  struct stat st{};
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    const int err = errno;
    Error e = SystemError(followLinks ? "stat" : "lstat", EscapeControls(path), err);
    errno = err;  // callers tell a missing path from an unreadable one
    return Fail(std::move(e));
  }
  StatResult r;
  r.Info.Name = BaseName(path);
  r.Info.Size = static_cast<int64_t>(st.st_size);
  // The modification time is in nanoseconds since the epoch: seconds times 1e9 plus the nanosecond
  // part.
  r.Info.ModifiedNs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  r.IsDir = S_ISDIR(st.st_mode);
  r.IsRegular = S_ISREG(st.st_mode);
  r.IsLink = S_ISLNK(st.st_mode);
  r.Info.Identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  // A link the caller followed: its file is read through the link later too.
  struct stat own{};
  // NamedByLink is true only when links were followed and the path itself is a link.
  r.Info.NamedByLink = followLinks && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  return r;
}

FolderContents GetFolderContents(const ContextPtr& ctx, const std::string& rootPath,
                                 const std::string& parentAssetID, const std::string& jobID,
                                 bool includeHidden, const SkippedItemHandler& skippedItemHandler) {
  FolderContents out;
  const std::string root = CleanPath(rootPath);
  auto st = StatPath(root, true);
  if (!st) {
    out.Err = st.error();
    return out;
  }
  if (!st->IsDir) {
    out.Err = Error("not a folder: " + EscapeControls(root));
    return out;
  }
  // The root is met by the walk like any entry: hidden, it is left out with its contents.
  if (!includeHidden && st->Info.Name.starts_with('.')) return out;
  Walker w{ctx, jobID, includeHidden, skippedItemHandler, out.Items};
  auto folder = NewFolder(st->Info.Name, root, jobID);
  // Only the root gets the target asset ID. Entries below it get the item ID of their parent
  // folder through SetParentID.
  folder->SetParentAssetID(parentAssetID);
  out.Items.push_back(folder);
  w.WalkFolder(root, folder->ID());
  return out;
}

}  // namespace tandrel::upload
