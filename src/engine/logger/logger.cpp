#include "engine/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/format.h"
#include "engine/fileutils/fileutils.h"

namespace tandrel::logger {

Result<OpenedLogFile> OpenLogFile(std::string_view folderPath, std::string_view fileName) {
  std::error_code ec;
  std::filesystem::create_directories(folderPath, ec);
  if (ec) return Fail("mkdir " + std::string(folderPath) + ": " + ec.message());

  std::string name(fileName);
  if (name.empty()) name = FormatFileTime(std::chrono::system_clock::now()) + ".log";
  name = fileutils::TrimFileName(fileutils::CleanupFileName(name));

  // A log is always a new file of its own: an existing file (another job's log of the same
  // name, or anything else) is never truncated, and a link there is never followed.
  for (int64_t n = 0; n <= fileutils::kMaxNumberedNames; ++n) {
    std::string path =
        fileutils::Join(folderPath, n == 0 ? name : fileutils::NumberedName(name, n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC,
                    0644);
    if (fd >= 0) return OpenedLogFile{fd, std::move(path)};
    if (errno != EEXIST) return Fail("open " + path + ": " + std::system_category().message(errno));
  }
  return Fail("open " + fileutils::Join(folderPath, name) + ": no free name");
}

Result<std::shared_ptr<LogFileLogger>> LogFileLogger::New(std::string_view folderPath,
                                            std::string_view fileName) {
  auto file = OpenLogFile(folderPath, fileName);
  if (!file) {
    return Fail(Sprintf("Failed creating log file at path %.*s.\n%s",
                        static_cast<int>(folderPath.size()), folderPath.data(),
                        file.error().Message().c_str()));
  }
  return std::shared_ptr<LogFileLogger>(new LogFileLogger(std::move(*file)));
}

LogFileLogger::~LogFileLogger() { Close(); }

void LogFileLogger::Close() {
  // The writer stops first, so no entry reaches a descriptor number that is closed or reused.
  internalLog_.Close();
  int fd = file_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace tandrel::logger
