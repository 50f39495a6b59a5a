// Line writers and the process log.
//
// A LineWriter writes each call as one piece to a file descriptor, prefixed with the local date
// and time ("2006/01/02 15:04:05 "); a line end is added when the text has none. Writes from
// concurrent tasks never mix (each writer has its own mutex). Write failures are ignored: logging
// never stops the program.
//
// The process log writes to standard error. In the "dev" build the prefix also carries the source
// file's base name and line ("main.cpp:12: ").
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace tandrel {

// The build's environment name: empty in the released build.
extern const char* const kEnvFlag;

class LineWriter {
 public:
  // `fd` stays owned by the caller.
  explicit LineWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text, const std::source_location* where = nullptr);
  // Writes stop once the writer is closed (the job log of an ended job).
  void Close();
  void SetSourcePrefix(bool on);

 private:
  Mutex mu_;  // a leaf lock
  int fd_ GUARDED_BY(mu_);     // -1 once closed
  bool sourcePrefix_ GUARDED_BY(mu_) = false;
};

// The process log on standard error.
LineWriter& ProcessLog();
inline void Log(std::string_view text,
                std::source_location where = std::source_location::current()) {
  ProcessLog().Write(text, &where);
}

}  // namespace tandrel
