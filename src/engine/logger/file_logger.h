// FileLogger: what every user of a job log sees. Job file loggers and the default logger on
// standard error both satisfy it.
//
// Each call writes one entry in one piece: the local date and time ("2006/01/02 15:04:05 "), then
// the text; only the first line of a multi-line text carries the prefix. Implementations may be
// called from any task, and entries from concurrent tasks never mix. Failed writes are ignored:
// logging never stops a transfer. Never log a token or a password.
#pragma once

#include <string_view>

namespace tandrel::logger {

class FileLogger {
 public:
  virtual ~FileLogger() = default;

  // Writes `text` as one entry, adding a line end when it has none.
  virtual void Write(std::string_view text) = 0;

  // Writes `text` followed by a line end (so "a\n" gives an empty line after "a").
  virtual void Println(std::string_view text);

  // printf-style: the formatted text, with a line end added when it has none.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace tandrel::logger
