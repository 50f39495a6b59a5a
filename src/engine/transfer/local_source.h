// LocalSource: the local file an upload reads, opened only as the file its walk listed.
//
// A path can change between the walk and the moment its bytes are read: a symbolic link, a FIFO
// or another file may have taken its place. OpenLocalSource therefore never follows a link at the
// path (O_NOFOLLOW), never blocks (O_NONBLOCK: a FIFO without a writer, a device), and keeps the
// descriptor only when it is a regular file with the device and inode the walk recorded. Every
// reader of a file (its parts, its checksum, its type detection, its change check) reads through
// such a descriptor at explicit offsets (pread), so all of them see the same file.
//
// Descriptors are shared values: one closes when its last user lets go. An implementation of
// LocalSource hands the same descriptor to concurrent users and opens (and checks) anew once the
// last one let go, so a listed tree holds descriptors only for the files being read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace tandrel::transfer {

// An open file descriptor, closed when the value is destroyed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};
using DescriptorPtr = std::shared_ptr<const Descriptor>;

// Where a file lives on its file system: what stays the same while the file is the same file,
// whatever its path.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class LocalSource {
 public:
  virtual ~LocalSource() = default;
  // The file open for reading, checked as OpenLocalSource does. Thread-safe.
  virtual Result<DescriptorPtr> Open() const = 0;
};

// Opens `path` read-only as an upload source: without following a link at the path (unless
// `followLink`, for a link the host named itself), without blocking, and only when it is a regular
// file whose identity is `expected` (when given). The failures say what took the file's place:
// "The local file was replaced by a symbolic link: ...", "... is no longer a regular file: ...",
// "... was replaced by another file: ...", or the system's error.
Result<DescriptorPtr> OpenLocalSource(const std::string& path,
                                      const std::optional<FileIdentity>& expected,
                                      bool followLink = false);

}  // namespace tandrel::transfer
