// logger: a job's log file, or (without a file) the default logger on standard error.
//
// A job file logger owns its open file until Close; entries written after Close are dropped. The
// file is opened by New, which creates the folder (and its parents) and always creates a new file:
// when the name is taken (another job's log, a link) the first free "<name> N.log" is used, so no
// log is truncated and nothing is written through a link. Mode 0644. Any task may write; Close may race with writers safely.
//
// Locks: the line writer's own mutex serialises entries and Close; file_ is an atomic so that only
// one Close (or the destructor) closes the descriptor.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "engine/logger/file_logger.h"

namespace tandrel::logger {

struct OpenedLogFile {
  int fd;
  std::string path;
};

// Creates `folderPath` with its parents, names the file after the local time when `fileName` is
// empty (2022-10-05_14-03-09.log), cleans the name for the file system and creates a new file
// for appending (O_EXCL|O_NOFOLLOW), numbered when the name is taken.
Result<OpenedLogFile> OpenLogFile(std::string_view folderPath, std::string_view fileName);

class LogFileLogger final : public FileLogger {
 public:
  // A job file logger; fails with "Failed creating log file at path <folder>.\n<cause>".
  static Result<std::shared_ptr<LogFileLogger>> New(std::string_view folderPath,
                                             std::string_view fileName);
  // A logger on a descriptor it does not own and without a path (the default logger).
  explicit LogFileLogger(int fd) : internalLog_(fd), file_(-1) {}
  ~LogFileLogger() override;
  LogFileLogger(const LogFileLogger&) = delete;
  LogFileLogger& operator=(const LogFileLogger&) = delete;

  void Write(std::string_view text) override { internalLog_.Write(text); }

  // The log file's full path; empty for the default logger.
  const std::string& LogFilePath() const { return logFilePath_; }
  // Stops writing and closes the file.
  void Close();

 private:
  explicit LogFileLogger(OpenedLogFile file)
      : internalLog_(file.fd), file_(file.fd), logFilePath_(file.path) {}

  LineWriter internalLog_;
  std::atomic<int> file_;  // owned descriptor; -1 when not owned or closed
  const std::string logFilePath_;
};

}  // namespace tandrel::logger
