/*
 * Builds each log line in full, then holds the writer's mutex while it checks for closing and
 * writes, so lines from different tasks do not interleave.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/format.h"

#ifndef TANDREL_ENV_FLAG
#define TANDREL_ENV_FLAG ""
#endif

namespace tandrel {

const char* const kEnvFlag = TANDREL_ENV_FLAG;

void LineWriter::Write(std::string_view text, const std::source_location* where) {
  // The time is read before the lock, so it is the time of the call.
  std::string line = FormatLogTime(std::chrono::system_clock::now());
  line += ' ';
  MutexLock lock(mu_);
  if (fd_ < 0) return;
  if (sourcePrefix_ && where) {
    std::string_view file = where->file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file);
    line += ':' + std::to_string(where->line()) + ": ";
  }
  line.append(text);
  // The line always holds the time prefix, so back() is valid.
  if (line.back() != '\n') line += '\n';
  // One write per line; a short write is completed, a failure dropped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // On EINTR the same write is retried. Any other error, or a zero return, drops the rest of the
    // line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= n;
  }
}

void LineWriter::Close() {
  MutexLock lock(mu_);
  fd_ = -1;
}

void LineWriter::SetSourcePrefix(bool on) {
  MutexLock lock(mu_);
  sourcePrefix_ = on;
}

LineWriter& ProcessLog() {
  // The writer is never deleted, so it stays usable during static destruction.
  static LineWriter* log = new LineWriter(2);
  return *log;
}

}  // namespace tandrel
