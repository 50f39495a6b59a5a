// Journal: what a job has done so far, kept on disk so that a later run of the same request (after
// a crash, a kill, a reboot or a host that quit) can go on where this one stopped.
//
// A journal is one file per request, `<key>.journal` in the helper's journal folder (0700, the
// file 0600). Its key comes from the request itself (JournalKey), never from the job ID, which a
// restarted host does not keep. The records are the direction's own JSON objects, one per line,
// each followed by a tab and the xxHash64 of its text:
//
//     {"journal":1,"key":"<key>"}<TAB><16 hex digits>
//     <record><TAB><16 hex digits>
//     ...
//
// Trust: the journal only ever says where to look. Every record is checked again against the
// service and the disk before anything is reused, and the whole-file hash check still decides
// whether reused bytes are kept. A journal whose header or any complete line fails its check is
// ignored as a whole (Distrust() says why) and replaced; a last line without its newline (a write
// torn by a power cut) is dropped.
//
// Cost: Append is one write(2) of one line under a leaf lock, with no fsync; a crash or a kill
// loses nothing that reached the kernel, a power cut at most the last lines. The journal holds
// no token, password or cookie; signed storage URLs are written only where a later run needs
// them to go on, and then only in this 0600 file.
//
// Compaction: records that later ones made redundant (the parts of a file since finished, a
// file's earlier plan) stay in the file until it is compacted. With CompactWith, once the file
// has grown past a floor and twice its size after its last rewrite, a task of its own streams the
// file back through the direction's fold, which keeps the places of what a later run would still
// act on, copies those lines into a new file and renames it over the old one, as Start does.
// Appends go on meanwhile, into the old file and, once it is replaced, the new one: a kill at any
// point leaves one whole journal. So a long job's journal stays proportional to what a later run
// needs, and no transfer waits for the rewrite.
//
// Ownership: Open takes an exclusive lock (flock on `<key>.lock`) for the life of the Journal,
// so two jobs of the same request, in this helper or another, never write one journal: the second
// Open fails and its job simply runs without resuming. The destructor releases the lock and keeps
// the file (the job did not end: the helper stops). Remove deletes it and releases the lock at
// once (the job ended, complete or canceled), however long the Journal object itself lives on.
//
// Concurrency: any task may call any operation; mu_ is a leaf lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace tandrel::resume {

// Where journals live: "resume" in the helper's state folder (fileutils::StateFolder), created
// with mode 0700.
Result<std::string> JournalFolder();

// The key of a request: 16 hexadecimal digits of the xxHash64 of `parts`, each length-prefixed
// (so {"ab","c"} and {"a","bc"} differ). Give it everything that makes two requests the same
// work: the direction, the destination, the sources in a canonical order, the settings that change
// what lands where (resolution, conflict rule).
std::string JournalKey(std::initializer_list<std::string_view> parts);
std::string JournalKey(const std::vector<std::string>& parts);

class Journal {
 public:
  // Where a record's line (checksum and newline included) lies in the journal file. Folds keep
  // places rather than texts, and a rewrite copies the lines from the file.
  struct Place {
    int64_t Offset = 0;
    int64_t Length = 0;
  };

  // Takes the journal `key` in `folder` for this run and checks what an earlier run left there,
  // reading it a piece at a time (ReadPrevious hands it on). Fails when another job holds it, or
  // when the folder cannot be used; the job then runs without resuming.
  static Result<std::unique_ptr<Journal>> Open(const std::string& folder, const std::string& key);

  // Waits for a compaction under way.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Hands the earlier run's records (JSON texts, oldest first, header excluded) with their places
  // to `add`, streamed from the file: nothing when there was none or it could not be trusted.
  // Before Start only. Fails (having handed on some records, perhaps) when the file changed
  // since Open checked it; the caller then uses none of them.
  Result<void> ReadPrevious(const std::function<void(std::string_view, Place)>& add) const;
  // Why an existing journal was not trusted; empty when it was, or when there was none.
  const std::string& Distrust() const { return distrust_; }

  // Starts this run's file with the earlier run's records at `earlier` (places ReadPrevious gave,
  // those that still hold; copied from the earlier file) and then `records`: written to a new
  // file that atomically replaces the earlier one. Call once, before Append.
  Result<void> Start(const std::vector<Place>& earlier,
                     const std::vector<std::string>& records = {});

  // The direction's reading of its records, oldest first, kept to what a later run still needs:
  // Live returns the places of those records (in any order: the journal keeps them in file
  // order). Its memory should grow with what is live, and hold no record's text: a compaction
  // streams the file through it and copies the live lines.
  class Fold {
   public:
    virtual ~Fold() = default;
    virtual void Add(std::string_view record, Place place) = 0;
    virtual std::vector<Place> Live() = 0;
  };
  using MakeFold = std::function<std::unique_ptr<Fold>()>;
  // Compacts the file with a fold from `makeFold` whenever it has grown past `minBytes` and twice
  // its size after its last rewrite (see above); the fold runs on the compaction task, and the
  // memory it took is handed back to the system afterwards. Call once, before Append.
  void CompactWith(MakeFold makeFold, int64_t minBytes = kCompactMinBytes);
  static constexpr int64_t kCompactMinBytes = int64_t{4} << 20;

  // Appends one record: a JSON object's text, without line breaks. A failure to write (a full
  // disk) is remembered (Failed) and stops further writing: a journal that cannot be written only
  // costs the resume, never the transfer.
  void Append(std::string_view record);
  void Append(const std::vector<std::string>& records);  // one write for all of them

  // The file's size so far.
  int64_t Bytes() const;
  // How many compactions replaced the file so far.
  int Compactions() const;
  // The first write error, or empty.
  std::string Failed() const;

  // Deletes the journal and its lock file and closes both: the job ended (complete or canceled).
  // A compaction under way is dropped; appends after it write nothing.
  void Remove();

 private:
  Journal(std::string folder, std::string key, int lockFd);
  void write(std::string_view lines) REQUIRES(mu_);
  // Starts a compaction when one is due.
  void MaybeCompact() REQUIRES(mu_);
  // The compaction task: the file's first `upTo` bytes, compacted, then what was appended since.
  void Compact(int64_t upTo);
  // A new temporary file holding the header, the lines of this journal's current file at
  // `places` (each checked again) and `records`; its descriptor, open for appending.
  Result<int> WriteTemp(std::vector<Place> places, const std::vector<std::string>& records) const;

  const std::string folder_;
  const std::string key_;
  const std::string path_;
  int64_t previousBytes_ = 0;  // the earlier run's whole lines; 0: none to read
  std::string distrust_;

  mutable Mutex mu_;  // a leaf lock
  int fd_ GUARDED_BY(mu_) = -1;
  int lockFd_ GUARDED_BY(mu_) = -1;
  bool started_ GUARDED_BY(mu_) = false;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  std::string failed_ GUARDED_BY(mu_);
  bool removed_ GUARDED_BY(mu_) = false;
  MakeFold makeFold_ GUARDED_BY(mu_);
  int64_t compactMinBytes_ GUARDED_BY(mu_) = kCompactMinBytes;
  int64_t rewrittenBytes_ GUARDED_BY(mu_) = 0;  // the size after Start or the last compaction
  bool compacting_ GUARDED_BY(mu_) = false;
  std::string appendedWhileCompacting_ GUARDED_BY(mu_);
  int compactions_ GUARDED_BY(mu_) = 0;
  CondVar compacted_;
};

// What a fold keys its records by (a path, an asset ID), as 8 bytes instead of the text: the
// xxHash64 of `key`. Two keys of one journal sharing a digest (odds of about 1 in 10^9 at a
// million keys) would make the fold drop one of their records: the resume of that one file.
uint64_t FoldKey(std::string_view key);

// The live records of `records` by `fold` (as a compaction would keep them, in their order).
std::vector<std::string> LiveOf(Journal::Fold& fold, const std::vector<std::string>& records);

// True for an absolute path whose last element is a hidden partial-download name
// (".tandrel-<16 hex>.download", the name a download is written to before it takes its own).
bool IsPartialDownloadName(std::string_view path);

// Removes journals not written for `maxAge` (a week by default) and the partial files they name:
// the text of each record's "partial" member, when it is an absolute path whose last element is a
// hidden partial-download name (".tandrel-<16 hex>.download"). Journals another job holds are
// left. Returns how many journals went. Errors of single entries are skipped.
int SweepJournals(const std::string& folder, std::chrono::system_clock::time_point now,
                  std::chrono::hours maxAge = std::chrono::hours(24 * 7));

}  // namespace tandrel::resume
