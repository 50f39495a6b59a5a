/*
 * Println and Printf build the whole text first and hand it to Write in one call.
 */
#include "engine/logger/file_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tandrel::logger {

void FileLogger::Println(std::string_view text) {
  std::string line(text);
  line += '\n';
  Write(line);
}

void FileLogger::Printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // Sizing consumes a va_list, hence the copy. The n+1 bytes leave room for the terminator, which
  // is trimmed after.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  Write(text);
}

}  // namespace tandrel::logger
