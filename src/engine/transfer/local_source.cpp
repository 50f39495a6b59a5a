/*
 * Opens a local file read-only and checks that the path still names the file the caller expects: a
 * regular file, not a symbolic link unless links are followed, and with the same device and inode
 * when an identity is given. Descriptor owns the raw descriptor and closes it when the last shared
 * pointer to it goes, so every failure return after the open releases it.
 */
#include "engine/transfer/local_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"

namespace tandrel::transfer {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DescriptorPtr> OpenLocalSource(const std::string& path,
                                      const std::optional<FileIdentity>& expected,
                                      bool followLink) {
  // O_NONBLOCK keeps the open of a FIFO or device from blocking; anything that is not a regular
  // file is rejected after the fstat below.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st{};
    // With O_NOFOLLOW, ELOOP means the last path component is a link; lstat confirms it so that
    // other ELOOP causes get the plain system error.
    if (err == ELOOP && !followLink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Sprintf("The local file was replaced by a symbolic link: \"%s\"",
                          ToValidUtf8(path).c_str()));
    }
    return Fail(SystemError("open", ToValidUtf8(path), err));
  }
  // Wrapped before fstat so the failure returns below close the descriptor.
  auto descriptor = std::make_shared<const Descriptor>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("fstat", ToValidUtf8(path), errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Sprintf("The local file is no longer a regular file: \"%s\"",
                        ToValidUtf8(path).c_str()));
  }
  const FileIdentity found{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (expected && *expected != found) {
    return Fail(Sprintf("The local file was replaced by another file: \"%s\"",
                        ToValidUtf8(path).c_str()));
  }
  return descriptor;
}

}  // namespace tandrel::transfer
