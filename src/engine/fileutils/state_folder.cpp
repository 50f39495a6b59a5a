/*
 * Works out the helper's state folder from environment variables and makes sure every folder on
 * its path exists. The folder comes from the first of three absolute bases that is set, plus an
 * optional sub path. Each prefix of that path is then created in turn.
 */
#include "engine/fileutils/state_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tandrel::fileutils {
namespace {

std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // A value that does not start with '/' gives an empty result, including an empty value. Callers
  // treat that exactly like an unset variable.
  return value && value[0] == '/' ? value : "";
}

}  // namespace

Result<std::string> StateFolder(std::string_view sub) {
  std::string base = AbsoluteEnv("TANDREL_STATE_DIR");
  if (base.empty()) {
    base = AbsoluteEnv("XDG_STATE_HOME");
    if (base.empty()) {
      const std::string home = AbsoluteEnv("HOME");
      if (home.empty()) return Fail("No folder for the helper's state: HOME is not set");
      base = home + "/.local/state";
    }
    // Only the XDG and HOME bases get "/tandrel" appended. TANDREL_STATE_DIR is used exactly as
    // given.
    base += "/tandrel";
  }
  std::string folder = base;
  if (!sub.empty()) (folder += '/') += sub;
  // Starting the search at 1 skips the root slash. For "/a/b" this makes "/a" and then "/a/b",
  // because substr(0, npos) is the whole path. EEXIST is tolerated, and folders that already exist
  // keep their own mode.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string prefix = folder.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(SystemError("mkdir", prefix, errno));
    }
    if (at == std::string::npos) break;
  }
  return folder;
}

}  // namespace tandrel::fileutils
