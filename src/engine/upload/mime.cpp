#include "engine/upload/mime.h"

#include <magic.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/mutex.h"

namespace tandrel::upload {

namespace {

// Idle libmagic handles. Loading the database costs a few milliseconds, so handles are kept for
// reuse; at most as many as ever ran at once, bounded by kMaxIdle.
class CookiePool {
 public:
  static constexpr size_t kMaxIdle = 8;

  ~CookiePool() {
    MutexLock lock(mutex_);
    for (magic_t c : idle_) magic_close(c);
  }

  // A handle with the database loaded, or null when it cannot be loaded.
  magic_t Take() {
    {
      MutexLock lock(mutex_);
      if (!idle_.empty()) {
        magic_t c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    magic_t c = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (c && magic_load(c, nullptr) != 0) {
      magic_close(c);
      c = nullptr;
    }
    return c;
  }

  void Return(magic_t c) {
    if (!c) return;
    {
      MutexLock lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    magic_close(c);
  }

 private:
  Mutex mutex_;  // a leaf lock
  std::vector<magic_t> idle_ GUARDED_BY(mutex_);
};

CookiePool& Pool() {
  static CookiePool pool;
  return pool;
}

}  // namespace

std::string DetectMimeType(std::span<const char> head) {
  magic_t cookie = Pool().Take();
  if (!cookie) return kDefaultMimeType;
  const char* type = magic_buffer(cookie, head.data(), head.size());
  std::string result = type && *type ? type : kDefaultMimeType;
  Pool().Return(cookie);
  return result;
}

Result<std::string> DetectMimeTypeOf(int fd, const std::string& name) {
  std::vector<char> head(kMimeSniffBytes);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", name, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return DetectMimeType({head.data(), got});
}

}  // namespace tandrel::upload
