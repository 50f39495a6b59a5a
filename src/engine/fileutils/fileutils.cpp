#include "engine/fileutils/fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/format.h"

namespace tandrel::fileutils {
namespace {

// Large sequential reads keep the hash close to the disk's speed on multi-gigabyte files.
constexpr size_t kHashBufferSize = 1 << 20;

// The characters that file systems (Windows' above all) refuse in a file name.
constexpr std::string_view kUnsafeNameChars = ":/\\\"<>|?*";

Error pathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::system_category().message(err));
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// Position of the extension's dot in the last path element, or npos.
size_t extensionStart(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool PathExists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string CleanupFileName(std::string_view name) {
  if (name.empty()) return "Untitled";
  size_t last = name.find_last_not_of(' ');
  std::string out(name.substr(0, last == std::string_view::npos ? 0 : last + 1));
  for (char& c : out) {
    if (kUnsafeNameChars.find(c) != std::string_view::npos) c = '-';
  }
  return out;
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  if (joined.empty()) return "";
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string UniquePath(std::string_view name, const std::filesystem::path& folder) {
  const std::string folderText = folder.string();
  std::string candidate = Join(folderText, name);
  const size_t dot = extensionStart(name);
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  for (int64_t counter = 1; PathExists(candidate); ++counter) {
    candidate =
        Join(folderText, std::string(base) + " " + std::to_string(counter) + std::string(ext));
  }
  return candidate;
}

Result<int64_t> GetFileSize(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(pathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> XXHash(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  fdCloser closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(),
                                                                   &XXH64_freeState);
  if (!state || XXH64_reset(state.get(), 0) != XXH_OK) return Fail("xxhash: cannot make a state");
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kHashBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    XXH64_update(state.get(), buffer.get(), static_cast<size_t>(n));
  }
  return Hex16(XXH64_digest(state.get()));
}

std::string RemoveExtension(std::string_view name) {
  return std::string(name.substr(0, extensionStart(name)));
}

}  // namespace tandrel::fileutils
