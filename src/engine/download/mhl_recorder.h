// Recorder: the ASC MHL records of one download job, for a facility's chain of custody.
//
// The planner names the roots before any of their files is added: the destination, for files
// downloaded loose into it, and the directory of each top-level folder. A root's earlier record
// (root/ascmhl) is read then, before this job writes into the tree, so the files the job brings
// (an ascmhl folder that comes from the service included) never count as earlier generations.
//
// Each file whose bytes verified is recorded on its verification task (Record), before it takes
// its final name: with the service's xxh64 that the download checked or, without one, the xxh64
// of the bytes on disk. Its action is "original", "verified" when an earlier generation of its
// root holds the same hash for its path, or "failed" when it holds another: Record then fails
// and the caller fails the file with that error. When the job's items have all ended (Write), each
// root with entries gets one new generation listing the files that ended complete or verified
// and those that failed against the earlier record; files under the root's ascmhl folder and
// .DS_Store files are ignored, as the generation says. Other files (failed, skipped, canceled)
// get no entry, and the job log says the record is partial. A record that cannot be written is
// a job-log line and a notice to the host; the downloaded files are never touched.
//
// Any task may call any operation; mu_ is a leaf lock guarding roots_ and ignored_, never held
// while a file, the log or the host's notice is written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/mutex.h"
#include "engine/download/mhl_history.h"
#include "engine/download/mhl_writer.h"
#include "engine/transfer/file.h"

namespace tandrel::transfer {
class Job;
}

namespace tandrel::download::mhl {

struct RecorderOptions {
  // Tells the host that a record could not be written; may be empty.
  std::function<void(const std::string& text)> Notice;
  std::function<SystemTime()> Now = [] { return std::chrono::system_clock::now(); };
  std::string Hostname;  // empty: the machine's name
  std::string ToolVersion;
};

class Recorder {
 public:
  Recorder(const std::string& destination, RecorderOptions options);

  // The destination, for files downloaded loose into it.
  void AddLooseRoot();
  // The local directory of a top-level folder.
  void AddFolderRoot(const std::string& dir);

  // Records `file` (its final path is Path()), whose bytes are at `bytesPath`; `xxh64` is the
  // service's hash that the download checked, or empty. Fails when an earlier generation of the
  // file's root recorded a different hash for its path.
  Result<void> Record(const transfer::File& file, const std::string& bytesPath, std::string xxh64);

  // Appends the records of every root (once the job's items have all ended).
  void Write(transfer::Job& job);

 private:
  struct Root {
    std::string dir;
    bool loose = false;
    std::optional<Error> unreadable;  // the earlier record could not be read: nothing is written
    bool touched = false;             // an unreadable root had files to record
    History history;
    std::unordered_map<std::string, HashEntry> entries;  // by item ID
  };
  // The root that holds `path` and the path relative to it, or nullptr.
  Root* RootOf(const std::string& path, std::string* relative) REQUIRES(mu_);
  void AddRoot(const std::string& dir, bool loose);

  const std::string destination_;
  const RecorderOptions options_;
  Mutex mu_;  // a leaf lock
  std::vector<std::unique_ptr<Root>> roots_ GUARDED_BY(mu_);
  // Items left out on purpose (the ignore patterns): not a gap in the record.
  std::unordered_set<std::string> ignored_ GUARDED_BY(mu_);
};

}  // namespace tandrel::download::mhl
