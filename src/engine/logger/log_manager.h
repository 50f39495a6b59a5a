// The job log table: one logger per job ID, kept process-wide.
//
// A job's logger is made by the first InitWithID (or InitWithContext) for its ID, which fixes its
// folder and file name; later calls for the same ID return the same logger and open nothing. Close
// closes the job's file and forgets it; a new logger for the ID afterwards opens a new file
// (numbered when the name is taken: no log is ever truncated). Whoever works for a job finds its logger with WithID or WithContext, which fall back to
// the default logger on standard error (same line prefix) when the job has no log file.
//
// Every function may be called from any task. Locks: LogManager::mutex_ guards the table; finding
// or making a logger is one step under it. It is a leaf lock: no other lock is taken while it is
// held (a logger's own writer lock is only taken after the table lock is released).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "engine/logger/file_logger.h"
#include "engine/logger/logger.h"

namespace tandrel::logger {

// Context key under which a job's context carries its ID (a std::string).
inline constexpr ContextKey<std::string> kContextIDKey{"ID"};

class LogManager {
 public:
  LogManager() : defaultLogger_(std::make_shared<LogFileLogger>(2)) {}
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Stores or replaces the logger of `logID`.
  void Add(const std::string& logID, std::shared_ptr<LogFileLogger> l);
  // The logger of `logID`, or nullptr.
  std::shared_ptr<LogFileLogger> Get(const std::string& logID) const;
  // Forgets `logID`, returning its logger (nullptr when there was none) for the caller to close.
  std::shared_ptr<LogFileLogger> Remove(const std::string& logID);

  // The logger of `logID`, opening its file in `folderPath` on first use.
  Result<std::shared_ptr<FileLogger>> GetOrCreate(const std::string& logID,
                                                  std::string_view folderPath,
                                                  std::string_view fileName);
  // A new logger for `logID`, whose file it opens in `folderPath`; nullptr, with nothing opened,
  // when `logID` has a logger already (another job of that ID writes there).
  Result<std::shared_ptr<FileLogger>> CreateNew(const std::string& logID,
                                                std::string_view folderPath,
                                                std::string_view fileName);

  const std::shared_ptr<FileLogger>& DefaultLogger() const { return defaultLogger_; }

 private:
  // A leaf lock but for opening a job's log file (GetOrCreate), which takes no other lock.
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<LogFileLogger>> loggers_ GUARDED_BY(mutex_);
  const std::shared_ptr<FileLogger> defaultLogger_;         // set once, never changes
};

// The process-wide table.
LogManager& manager();

// The job's logger, made on first use; fails with "No ID provided when initializing the logger"
// for an empty ID, or with the error of opening the file (nothing is stored then).
Result<std::shared_ptr<FileLogger>> CreateLoggerIfDoesntExist(const std::string& logID,
                                                              std::string_view folderPath,
                                                              std::string_view fileName);
// The name callers use for CreateLoggerIfDoesntExist.
Result<std::shared_ptr<FileLogger>> InitWithID(const std::string& logID,
                                               std::string_view folderPath,
                                               std::string_view fileName);
// As InitWithID with the job ID of `ctx`; fails with "Missing ID value in provided context" when
// the context carries no string under kContextIDKey.
Result<std::shared_ptr<FileLogger>> InitWithContext(const Context& ctx, std::string_view folderPath,
                                                    std::string_view fileName);

// A job's logger that no other job shares: as CreateLoggerIfDoesntExist, but nullptr (nothing
// opened) when the ID has a logger already.
Result<std::shared_ptr<FileLogger>> CreateExclusiveLogger(const std::string& logID,
                                                          std::string_view folderPath,
                                                          std::string_view fileName);

// The helper's own folder of job logs, for jobs whose natural folder it may not write to: "logs"
// in its state folder (fileutils::StateFolder), created with mode 0700 where missing.
Result<std::string> StateLogFolder();

// The job's logger, or the default logger. Never fails.
std::shared_ptr<FileLogger> WithID(const std::string& logID);
// The logger of the context's job, or the default logger.
std::shared_ptr<FileLogger> WithContext(const Context& ctx);

// The file path of a job file logger; empty for any other logger.
std::string GetLogFilePath(const std::shared_ptr<FileLogger>& l);

// Closes the job's log file and forgets the logger; nothing for an unknown ID. Holders of the
// logger that write afterwards write nothing.
void Close(const std::string& logID);

}  // namespace tandrel::logger
