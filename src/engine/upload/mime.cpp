#include "engine/upload/mime.h"

#include <magic.h>

#include "common/mutex.h"

namespace tandrel::upload {

namespace {

struct MagicCookie {
  Mutex mutex;  // a leaf lock: libmagic's handle is not safe for concurrent use
  magic_t cookie GUARDED_BY(mutex) = nullptr;  // null when the database could not be loaded

  MagicCookie() {
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR);
    if (cookie && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie) magic_close(cookie);
  }
};

MagicCookie& SharedCookie() {
  static MagicCookie c;
  return c;
}

}  // namespace

std::string DetectMimeType(const std::string& path) {
  MagicCookie& c = SharedCookie();
  MutexLock lock(c.mutex);
  if (!c.cookie) return kDefaultMimeType;
  const char* type = magic_file(c.cookie, path.c_str());
  if (!type || !*type) return kDefaultMimeType;
  return type;
}

}  // namespace tandrel::upload
