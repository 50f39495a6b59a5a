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

Result<openedLogFile> openLogFile(std::string_view folderPath, std::string_view fileName) {
  std::error_code ec;
  std::filesystem::create_directories(folderPath, ec);
  if (ec) return Fail("mkdir " + std::string(folderPath) + ": " + ec.message());

  std::string name(fileName);
  if (name.empty()) name = FormatFileTime(std::chrono::system_clock::now()) + ".log";
  std::string path = fileutils::Join(folderPath, fileutils::CleanupFileName(name));

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0777);
  if (fd < 0) return Fail("open " + path + ": " + std::system_category().message(errno));
  return openedLogFile{fd, std::move(path)};
}

Result<std::shared_ptr<logger>> logger::New(std::string_view folderPath,
                                            std::string_view fileName) {
  auto file = openLogFile(folderPath, fileName);
  if (!file) {
    return Fail(Sprintf("Failed creating log file at path %.*s.\n%s",
                        static_cast<int>(folderPath.size()), folderPath.data(),
                        file.error().Message().c_str()));
  }
  return std::shared_ptr<logger>(new logger(std::move(*file)));
}

logger::~logger() { Close(); }

void logger::Close() {
  // The writer stops first, so no entry reaches a descriptor number that is closed or reused.
  internalLog_.Close();
  int fd = file_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace tandrel::logger
