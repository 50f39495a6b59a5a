// Local paths of downloaded assets: the local name of an asset, the path it gets in its folder
// under the host's conflict rule, the table of names a job has taken, and the temporary file a
// download is written to before it takes its final name.
//
// Names come from the service and are outside input: a local name is always one element of a
// path, never empty, "." or "..", free of control characters (a NUL would cut the path short)
// and at most kMaxNameBytes bytes long, so a file or folder lands directly inside the folder it
// was planned for. Nothing in the destination is followed as a link: entries are looked at with
// lstat, removed through the folder's descriptor, and files are created with O_EXCL|O_NOFOLLOW.
//
// Every asset of a job gets its own local path: TakenNames holds the names the job has chosen
// per folder, compared as the file systems editors use compare them (case-folded and
// NFC-normalised), so two assets whose names clean to the same local name never share a file.
// TakenNames is safe from any task (its lock is a leaf lock); the other functions are stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "common/mutex.h"
#include "engine/download/conflict.h"

namespace tandrel::download {

// The local name of an asset called `name`: made safe by CleanupFileName, "." and ".." (also
// when the cleaning made them) become "-" and "--", a name that cleans to nothing becomes
// "Untitled", and a name too long for the file system is cut (keeping its extension). A video
// downloaded as a proxy (`resolution` neither "" nor "original") is an .mp4: the name's extension
// is replaced (or ".mp4" appended when it has none).
std::string LocalName(std::string_view name, std::string_view resolution, bool isVideo);

// The names one job has chosen, per folder. Any task may call it.
class TakenNames {
 public:
  // Runs `choose` under the table's lock with a test for "this job already chose that name in
  // `folder`"; a name that `choose` returns is recorded as taken. So tasks of one job choose one
  // after the other and never both take a name.
  template <class Choose>
  auto ChooseIn(const std::string& folder, Choose choose) {
    MutexLock lock(mu_);
    auto& names = taken_[folder];
    auto chosen = choose([&](const std::string& name) { return names.contains(key(name)); });
    if (chosen) names.insert(key(chosen->Name));
    return chosen;
  }

 private:
  static std::string key(const std::string& name);

  Mutex mu_;  // a leaf lock: `choose` only reads the file system
  std::unordered_map<std::string, std::unordered_set<std::string>> taken_ GUARDED_BY(mu_);
};

// Where a planned asset goes.
struct LocalPath {
  std::string Name;      // the chosen name in its folder
  std::string Path;      // folder joined with Name
  bool Replace = false;  // a file finished here replaces the entry already there
};

// The path for an entry called `localName` (a LocalName) in `folder` under `setting`. A name the
// job already chose in that folder (`names`) is numbered as "keep-both" numbers it, whatever the
// rule. Otherwise:
//   nothing there      the path itself;
//   "skip"             folders: the existing path (merged into); files: fails with "Skipping
//                      download because the <type> already exists: <path>" when the existing
//                      file has `filesize` bytes or is not a regular file, else the path, whose
//                      file the finished download replaces;
//   "overwrite"        files: the path, whose entry the finished download replaces (a directory
//                      there is removed first); folders: the existing entry is removed (a
//                      directory with its content, through descriptors). Fails with "Skipping
//                      download because the existing <type> can not be overwritten: <path>";
//   "keep-both", and any other rule (none given included): the first free "<base> N<ext>".
// `assetType` is "file", "folder" or "version_stack". A `localName` that is not a single safe
// element is refused; so is a folder the file system cannot answer for (the reason says why).
Result<LocalPath> CreateLocalPath(const std::string& localName, const std::string& assetType,
                                  int64_t filesize, const std::string& folder,
                                  const ConflictResolutionType& setting,
                                  TakenNames& names);

// Takes `path`, an entry an earlier run of this download left in `folder` (a directory it made, a
// file it finished), as the job's own: its name is recorded as taken, and a file finished there
// replaces it when `replace`. Fails when the job already chose that name in `folder`.
Result<LocalPath> ClaimLocalPath(const std::string& path, const std::string& folder, bool replace,
                                 TakenNames& names);

// Creates a new, empty temporary file beside the files of `folder` (a hidden name of its own,
// ".tandrel-<16 hex>.download", which resume::IsPartialDownloadName recognises,
// O_CREAT|O_EXCL|O_NOFOLLOW through the folder's descriptor, mode 0660) and returns its path.
Result<std::string> CreateTemporaryFile(const std::string& folder);

// Gives the finished temporary file `tempPath` its final `path` in the same folder. Without
// `replace` an entry that appeared at `path` meanwhile is never replaced (the move fails); with
// it a file or link there is replaced (never written through).
Result<void> MoveToFinalName(const std::string& tempPath, const std::string& path, bool replace);

}  // namespace tandrel::download
