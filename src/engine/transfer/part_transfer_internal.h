// Pieces shared by the upload and the download of one part.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

#include "common/chan.h"
#include "common/error.h"
#include "engine/httputils/stream.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/part_failure.h"
#include "engine/transfer/progress.h"

namespace tandrel::transfer::detail {

// Error answers are read only this far; the classification needs the first element.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// Sends the part's one failure report: the coded record of `failure` with `cause`.
void sendFailure(Chan<PartProgress>& progress, const FilePart& part, TransferType type,
                 PartFailure failure, bool fatal, Error cause);

// A writer that keeps the first `limit` bytes in `body` and drops the rest (the connection stays
// usable).
httputils::Writer collectUpTo(std::string& body, size_t limit);

// "<op> <path>: <the system's text for err>".
Error systemError(const char* op, const std::string& path, int err);

// Closes a file descriptor on every path.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  ~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tandrel::transfer::detail
