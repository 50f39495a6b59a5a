#include "engine/download/local_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "engine/fileutils/fileutils.h"

namespace tandrel::download {

namespace fs = std::filesystem;

namespace {

bool isSafeElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Something is at `path`, a dangling symbolic link included (writing through it would create
// its target wherever it points).
bool taken(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return fs::exists(st);
}

}  // namespace

std::string LocalName(std::string_view name, std::string_view resolution, bool isVideo) {
  std::string local = fileutils::CleanupFileName(name);
  if (local.empty()) local = "Untitled";  // a name of blanks only
  if (local == "." || local == "..") local.assign(local.size(), '-');
  const bool proxy = !resolution.empty() && resolution != "original";
  if (proxy && isVideo) local = fileutils::RemoveExtension(local) + ".mp4";
  return local;
}

Result<std::string> createLocalPath(const std::string& localName, const std::string& assetType,
                                    int64_t filesize, const std::string& folder,
                                    const ConflictResolutionType& setting) {
  if (!isSafeElement(localName)) {
    return Fail(Sprintf("Skipping download because the name is not a valid local name: %s",
                        localName.c_str()));
  }
  const std::string path = fileutils::Join(folder, localName);
  if (!taken(path)) return path;

  const bool isFolder = assetType == "folder";
  if (setting == kConflictSkip) {
    if (isFolder) return path;
    auto size = fileutils::GetFileSize(path);
    if (size && *size == filesize) {
      return Fail(Sprintf("Skipping download because the %s already exists: %s", assetType.c_str(),
                          path.c_str()));
    }
    return path;
  }
  if (setting == kConflictKeepBoth) return fileutils::UniquePath(localName, folder);
  if (setting == kConflictOverwrite) {
    // remove_all removes a symbolic link itself, not what it points to.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      return Fail(Sprintf("Skipping download because the existing %s can not be overwritten: %s",
                          assetType.c_str(), path.c_str()));
    }
    return path;
  }
  return path;
}

std::optional<Error> createPlaceholderFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Error(Sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  ::close(fd);
  return std::nullopt;
}

}  // namespace tandrel::download
