/*
 * Keeps one download job's ASC MHL bookkeeping. Each root's earlier history is read when the root
 * is added. Record sorts each verified file into original, verified or failed against that history
 * and stores a HashEntry under the item's ID. Write, once every item has ended, keeps only the
 * entries whose items ended right and appends one generation per root. mu_ guards the roots and
 * the ignored set. Hashing, stat, file writes and logging run outside the lock, so Record takes it
 * twice and looks the root up again.
 */
#include "engine/download/mhl_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "engine/fileutils/fileutils.h"
#include "engine/logger/utils.h"
#include "engine/transfer/job.h"

namespace tandrel::download::mhl {
namespace {

std::string MachineName() {
  // The buffer starts zeroed and gethostname may fill at most size-1 bytes, so the last byte stays
  // NUL even if the name is cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Only an ascmhl folder at the top of the relative path is matched ("ascmhl/0001_x.mhl" yes, "Day
// 1/ascmhl/x" no), while .DS_Store is matched as the last name at any depth ("Day 1/.DS_Store").
// These match the ignore patterns that GenerationXml writes.
bool Ignored(const std::string& relative) {
  const auto slash = relative.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? relative : std::string_view(relative).substr(slash + 1);
  return relative.starts_with(std::string(kFolderName) + "/") || last == ".DS_Store";
}

SystemTime ModifiedTime(const struct stat& st) {
  // Seconds and nanoseconds of st_mtim are added and then cast to SystemTime's own duration.
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool Succeeded(transfer::State s) {
  return s == transfer::State::Complete || s == transfer::State::Verified;
}

}  // namespace

Recorder::Recorder(const std::string& destination, RecorderOptions options)
    : destination_(fileutils::Join(destination, "")), options_(std::move(options)) {}

void Recorder::AddLooseRoot() { AddRoot(destination_, true); }

void Recorder::AddFolderRoot(const std::string& dir) { AddRoot(fileutils::Join(dir, ""), false); }

// The history is read before the lock is taken because it does file I/O. When the root turns out
// to be a duplicate, that read is simply dropped. A read failure is kept on the root rather than
// returned, so adding a root never fails.
void Recorder::AddRoot(const std::string& dir, bool loose) {
  auto root = std::make_unique<Root>();
  root->dir = dir;
  root->loose = loose;
  // Read before this job writes into the tree.
  if (auto h = ReadHistory(dir)) {
    root->history = std::move(*h);
  } else {
    root->unreadable = h.error();
  }
  MutexLock lock(mu_);
  for (const auto& r : roots_) {
    // Only the same directory with the same kind counts as a duplicate, so a loose root and a
    // folder root for one directory are both kept.
    if (r->dir == dir && r->loose == loose) return;  // named twice
  }
  roots_.push_back(std::move(root));
}

// A loose root matches only files directly in its directory (the parent equals dir), while a
// folder root matches any depth below it; the first match in adding order wins. For a folder root
// "/d/Shots", the path "/d/Shots/Day 1/new.mov" gives "Day 1/new.mov". For a loose root "/d", the
// path "/d/Shots/a.mov" does not match because its parent is "/d/Shots".
Recorder::Root* Recorder::RootOf(const std::string& path, std::string* relative) {
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
  for (const auto& r : roots_) {
    if (r->loose ? parent == r->dir : path.starts_with(r->dir + "/")) {
      *relative = path.substr(r->dir.size() + 1);
      return r.get();
    }
  }
  return nullptr;
}

Result<void> Recorder::Record(const transfer::File& file, const std::string& bytesPath,
                              std::string xxh64) {
  {
    MutexLock lock(mu_);
    std::string relative;
    Root* root = RootOf(file.Path(), &relative);
    // A file outside every root is not recorded and is not an error.
    if (!root) return {};
    if (Ignored(relative)) {
      // Putting the item in ignored_ keeps Write from counting it as a gap in the record.
      ignored_.insert(file.ID());
      return {};
    }
    // Nothing is stored for an unreadable root. The touched flag only makes Write report that its
    // record could not be written.
    if (root->unreadable) {
      root->touched = true;
      return {};
    }
  }
  // Without the service's hash, the bytes on disk are hashed: the record reflects them.
  if (xxh64.empty()) {
    auto hash = fileutils::XXHash(bytesPath);
    // The hash and the stat below run without the lock because they read the whole file.
    if (!hash) return {};  // the file's own verification reports what is wrong with it
    xxh64 = std::move(*hash);
  }
  struct stat st {};
  // If the stat fails, no entry is stored; if the item still ends well, Write counts it among the
  // files left out.
  if (::stat(bytesPath.c_str(), &st) != 0) return {};

  MutexLock lock(mu_);
  std::string relative;
  // The lock was released, so the root is found again. roots_ holds unique_ptrs and never shrinks,
  // so the same root comes back.
  Root* root = RootOf(file.Path(), &relative);
  HashEntry e{relative,          static_cast<int64_t>(st.st_size),
              ModifiedTime(st),  xxh64,
              Action::kOriginal, options_.Now()};
  // The comparison is plain string equality against the last hash any chain generation recorded
  // for this relative path. For example, an earlier "…bb" and a new "…cc" give kFailed.
  auto earlier = root->history.Xxh64.find(relative);
  if (earlier != root->history.Xxh64.end()) {
    e.Action = earlier->second == xxh64 ? Action::kVerified : Action::kFailed;
  }
  // Keying by item ID means a second Record for the same item replaces its entry.
  root->entries[file.ID()] = e;
  // A failed entry is still stored, so Write can list it as failed once the caller has failed the
  // item.
  if (e.Action != Action::kFailed) return {};
  return Fail("The downloaded file's xxHash " + xxh64 + " differs from the one " + earlier->second +
              " that an earlier ASC MHL generation recorded for " + logger::EscapeForLog(relative));
}

void Recorder::Write(transfer::Job& job) {
  std::unordered_map<std::string, transfer::State> states;
  // The final state of each item, taken once; entries whose ID is not in the job are skipped
  // below.
  for (const auto& item : job.Items()) states[item->ID()] = item->Status().State;

  // What each root is to get, taken under the lock; the files, the log and the host's notice
  // are written without it.
  struct Work {
    std::string dir;
    std::optional<Error> unreadable;
    std::vector<std::string> notes;
    std::vector<HashEntry> entries;
  };
  std::vector<Work> work;
  // The count of files left out starts with every item, then drops by each ignored item and each
  // entry written. In the recorder test, 7 items − 1 ignored − 4 written gives 2.
  int64_t missing = static_cast<int64_t>(states.size());
  {
    MutexLock lock(mu_);
    missing -= static_cast<int64_t>(ignored_.size());
    for (const auto& root : roots_) {
      // An unreadable root is reported only if some file was recorded under it; an untouched one
      // stays silent. Notes are copied out for logging without the lock.
      Work w{root->dir, root->touched ? root->unreadable : std::nullopt, root->history.Notes, {}};
      for (const auto& [id, e] : root->entries) {
        auto state = states.find(id);
        // Paths that XML cannot carry are skipped rather than escaped, so they are counted as left
        // out instead of being written altered.
        if (state == states.end() || !XmlCarries(e.Path)) continue;
        // A file failed against the earlier record is listed as failed; other files only when
        // they ended well.
        if (e.Action == Action::kFailed ? state->second == transfer::State::Error
                                        : Succeeded(state->second)) {
          w.entries.push_back(e);
        }
      }
      missing -= static_cast<int64_t>(w.entries.size());
      work.push_back(std::move(w));
    }
  }

  // The per-root work is done without the lock, as the header requires for files, the log and the
  // notice.
  for (auto& w : work) {
    const std::string where = logger::EscapeForLog(w.dir);
    for (const auto& note : w.notes) job.Log->Println("ASC MHL record of " + where + ": " + note);
    std::optional<Error> failure = w.unreadable;
    // A root with no entries gets no new generation.
    if (!failure && !w.entries.empty()) {
      // Sorting by path makes the generation's order independent of the order in which
      // verification tasks called Record.
      std::ranges::sort(w.entries, {}, &HashEntry::Path);
      CreatorInfo info{options_.Now(),
                       options_.Hostname.empty() ? MachineName() : options_.Hostname,
                       options_.ToolVersion};
      auto name = AppendGeneration(w.dir, info, w.entries);
      if (name) {
        job.Log->Println("ASC MHL record written: " +
                         logger::EscapeForLog(w.dir + "/" + kFolderName + "/" + *name));
      } else {
        failure = name.error();
      }
    }
    if (failure) {
      const std::string text =
          "The ASC MHL record of " + where + " could not be written: " + failure->Message();
      job.Log->Println(text);
      // Notice may be empty, so it is checked before the call.
      if (options_.Notice) options_.Notice(text);
    }
  }
  // The partial line is written only when at least one file was left out.
  if (missing > 0) {
    job.Log->Println(
        Sprintf("The ASC MHL record of this download is partial: %lld of its files "
                "did not end verified and are not in it",
                static_cast<long long>(missing)));
  }
}

}  // namespace tandrel::download::mhl
