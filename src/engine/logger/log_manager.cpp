/*
 * Keeps the process's job loggers in one map from log ID to file logger, guarded by one mutex, in
 * a manager that lives for the whole process. The creating functions reject an empty ID and open
 * the log file only when the ID has no logger yet. Lookups by ID or by the context's ID value fall
 * back to the default logger, and Close removes the entry before closing its file.
 */
#include "engine/logger/log_manager.h"

#include "engine/fileutils/state_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tandrel::logger {

void LogManager::Add(const std::string& logID, std::shared_ptr<LogFileLogger> l) {
  MutexLock lock(mutex_);
  // An existing entry for the ID is replaced, not kept.
  loggers_[logID] = std::move(l);
}

std::shared_ptr<LogFileLogger> LogManager::Get(const std::string& logID) const {
  MutexLock lock(mutex_);
  auto it = loggers_.find(logID);
  return it == loggers_.end() ? nullptr : it->second;
}

std::shared_ptr<LogFileLogger> LogManager::Remove(const std::string& logID) {
  MutexLock lock(mutex_);
  auto node = loggers_.extract(logID);
  // The node is taken out under the lock, so no later Get sees it and the caller closes the logger
  // without holding the mutex.
  return node ? std::move(node.mapped()) : nullptr;
}

Result<std::shared_ptr<FileLogger>> LogManager::GetOrCreate(const std::string& logID,
                                                            std::string_view folderPath,
                                                            std::string_view fileName) {
  // Opening the file under the lock makes two first callers for one ID share one logger and
  // one file.
  MutexLock lock(mutex_);
  if (auto it = loggers_.find(logID); it != loggers_.end()) return it->second;
  auto made = LogFileLogger::New(folderPath, fileName);
  if (!made) return Fail(made.error());
  loggers_.emplace(logID, *made);
  return *made;
}

Result<std::shared_ptr<FileLogger>> LogManager::CreateNew(const std::string& logID,
                                                          std::string_view folderPath,
                                                          std::string_view fileName) {
  MutexLock lock(mutex_);
  // An existing ID is not an error: the caller gets success with a null pointer, where GetOrCreate
  // would return the existing logger.
  if (loggers_.contains(logID)) return std::shared_ptr<FileLogger>();
  auto made = LogFileLogger::New(folderPath, fileName);
  if (!made) return Fail(made.error());
  loggers_.emplace(logID, *made);
  return *made;
}

LogManager& manager() {
  // Never destroyed: tasks may still log while the process exits.
  static LogManager* m = new LogManager();
  return *m;
}

Result<std::shared_ptr<FileLogger>> CreateLoggerIfDoesntExist(const std::string& logID,
                                                              std::string_view folderPath,
                                                              std::string_view fileName) {
  // An empty ID is refused before the lock is taken, so these functions never key an entry by the
  // empty string.
  if (logID.empty()) return Fail("No ID provided when initializing the logger");
  return manager().GetOrCreate(logID, folderPath, fileName);
}

Result<std::shared_ptr<FileLogger>> InitWithID(const std::string& logID,
                                               std::string_view folderPath,
                                               std::string_view fileName) {
  return CreateLoggerIfDoesntExist(logID, folderPath, fileName);
}

Result<std::shared_ptr<FileLogger>> InitWithContext(const Context& ctx, std::string_view folderPath,
                                                    std::string_view fileName) {
  const std::string* id = ctx.Value(kContextIDKey);
  // A context without the ID value fails here, and one holding an empty ID fails in
  // CreateLoggerIfDoesntExist.
  if (!id) return Fail("Missing ID value in provided context");
  return CreateLoggerIfDoesntExist(*id, folderPath, fileName);
}

Result<std::shared_ptr<FileLogger>> CreateExclusiveLogger(const std::string& logID,
                                                          std::string_view folderPath,
                                                          std::string_view fileName) {
  if (logID.empty()) return Fail("No ID provided when initializing the logger");
  return manager().CreateNew(logID, folderPath, fileName);
}

Result<std::string> StateLogFolder() { return fileutils::StateFolder("logs"); }

std::shared_ptr<FileLogger> WithID(const std::string& logID) {
  // Get returns null for an unknown ID, which sends the caller to the default logger.
  if (auto l = manager().Get(logID)) return l;
  return manager().DefaultLogger();
}

std::shared_ptr<FileLogger> WithContext(const Context& ctx) {
  const std::string* id = ctx.Value(kContextIDKey);
  return id ? WithID(*id) : manager().DefaultLogger();
}

std::string GetLogFilePath(const std::shared_ptr<FileLogger>& l) {
  // Only loggers that are LogFileLogger objects have a path; every other logger gives an empty
  // text.
  const auto* file = dynamic_cast<const LogFileLogger*>(l.get());
  return file ? file->LogFilePath() : std::string();
}

void Close(const std::string& logID) {
  if (auto l = manager().Remove(logID)) l->Close();
}

}  // namespace tandrel::logger
