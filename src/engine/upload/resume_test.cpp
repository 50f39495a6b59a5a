// Resuming uploads: the expiry read from signed URLs, reading an earlier run's records, and the
// decisions that let a file or folder reuse what the earlier run left (every condition that must
// send a file afresh).
#include "engine/upload/resume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tandrel::upload {
namespace {

// The test's part sizes are in these units: a 12 MiB file in two parts puts 6 MiB in each.
constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kIssued = 1797404400;  // 2026-12-16T07:00:00Z

// Builds a signed part URL that carries the date and lifetime query parameters the expiry reader
// looks for; by default it is signed at kIssued and lives 3600 seconds, so its expiry is kIssued +
// 3600.
std::string SignedURL(int index, const std::string& date = "20261216T070000Z",
                      const std::string& ttl = "3600") {
  return "https://store/uploads/a/" + std::to_string(index) +
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date=" + date + "&X-Amz-Expires=" + ttl +
         "&X-Amz-Signature=abc";
}

TEST(SignedURLsExpireAtTest, TheFirstToExpireOrNone) {
  // Each case pairs a set of URLs with the expiry expected of them, or nullopt when any URL leaves
  // it unknown.
  struct Case {
    std::vector<std::string> urls;
    std::optional<int64_t> want;
  };
  // In the second case the first URL lives 86400 seconds, while the second is signed 3600 seconds
  // later and lives 60, so it expires at kIssued + 3660; the earliest expiry wins. The cases that
  // follow cover a missing lifetime, a date in another form, an impossible month, a negative
  // lifetime, no query at all and no URLs at all, and each yields nullopt.
  const Case cases[] = {
      {{SignedURL(0)}, kIssued + 3600},
      {{SignedURL(0, "20261216T070000Z", "86400"), SignedURL(1, "20261216T080000Z", "60")},
       kIssued + 3600 + 60},
      {{SignedURL(0), "https://store/uploads/a/1?X-Amz-Date=20261216T070000Z"}, std::nullopt},
      {{SignedURL(0, "2026-12-16T07:00:00Z")}, std::nullopt},
      {{SignedURL(0, "20261316T070000Z")}, std::nullopt},  // month 13
      {{SignedURL(0, "20261216T070000Z", "-5")}, std::nullopt},
      {{"https://store/uploads/a/0"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace names the last URL of the failing case, or "no URLs" for the empty set.
    SCOPED_TRACE(c.urls.empty() ? "no URLs" : c.urls.back());
    EXPECT_EQ(SignedURLsExpireAt(c.urls), c.want);
  }
}

// The local file as the walk would report it. Its size defaults to 12 MiB and its modification
// time is fixed, and the identity pair ends in inode 77, which the read-back test checks. Tests
// vary one field at a time to break reuse.
EntryInfo Local(int64_t size = 12 * MiB) {
  return EntryInfo{"clip.mov", size, 1700000000123456789, {2049, 77}, false};
}

// A created asset with `urls` signed part URLs numbered from 0. FileRecord keeps them only when
// there are two or more.
api::Asset Upload(const std::string& id, int urls) {
  api::Asset a;
  a.ID = id;
  for (int i = 0; i < urls; ++i) a.UploadURLs.push_back(SignedURL(i));
  return a;
}

TEST(ReadPreviousRunTest, TheLatestRecordOfAPathWithThePartsOfItsAsset) {
  // Records 2, 5, 6, 7 and 8 must be ignored. Part 0 belongs to the replaced asset A1, record 5
  // repeats part 1, part 7 is past the two parts, record 7 is not JSON, and record 8 has no path
  // or asset.
  const std::vector<std::string> records = {
      FolderRecord("/m/reel", "F1", "ROOT"),
      FileRecord("/m/reel/clip.mov", Local(), Upload("A1", 2), "F1", "video/quicktime"),
      PartRecord("A1", 0),
      // The file was sent again to a new asset: A1's parts no longer count.
      FileRecord("/m/reel/clip.mov", Local(), Upload("A2", 2), "F1", "video/quicktime"),
      PartRecord("A2", 1),
      PartRecord("A2", 1),
      PartRecord("A2", 7),  // beyond the asset's parts
      "not json",
      R"({"kind":"file"})",  // no path or asset
      VerifiedRecord("/m/reel/a.wav", Local(3), "A3", "F1", "00112233445566ff"),
  };
  // Only the latest record of a path counts, so clip.mov maps to A2 and keeps A2's part 1.
  const PreviousRun run = ReadPreviousRun(records);
  ASSERT_EQ(run.Folders.size(), 1u);
  EXPECT_EQ(run.Folders.at("/m/reel").Record.Asset, "F1");
  ASSERT_EQ(run.Files.size(), 2u);
  const auto& clip = *run.File("/m/reel/clip.mov");
  EXPECT_EQ(clip.Record.Asset, "A2");
  EXPECT_EQ(clip.Record.MimeType, "video/quicktime");
  // The expiry comes from Upload's URLs: they are signed at kIssued with the default 3600-second
  // lifetime.
  EXPECT_EQ(clip.Record.Expires, kIssued + 3600);
  EXPECT_EQ(clip.Record.Parts, 2);
  EXPECT_EQ(clip.Record.URLs.size(), 2u);
  EXPECT_EQ(clip.Record.Inode, 77u);
  EXPECT_EQ(clip.Accepted, (std::set<int64_t>{1}));
  ASSERT_EQ(clip.PartsAt.size(), 1u);
  EXPECT_EQ(clip.PartsAt[0].Offset, 4);  // the first record of part 1
  EXPECT_EQ(run.File("/m/reel/a.wav")->Record.XXHash, "00112233445566ff");
  // Only the latest assets are named for the status look-up, so A1 is left out even though its
  // record was read.
  auto ids = run.AssetIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"A2", "A3", "F1"}));

  // A compacted journal holds exactly what is read here.
  auto live = LiveRecords(records);
  // These are the folder record, the latest file record, the first record of its accepted part and
  // the verified record; the duplicate part and everything ignored above drop out.
  std::vector<std::string> read = {records[0], records[3], records[4], records[9]};
  std::sort(live.begin(), live.end());
  std::sort(read.begin(), read.end());
  EXPECT_EQ(live, read);
}

// The service's record of an asset. It is a live file unless `change` alters it, and with no
// `change` the upload is neither completed, failed nor deleted.
api::Asset Status(const std::string& id, const std::function<void(api::Asset&)>& change = {}) {
  api::Asset a;
  a.ID = id;
  a.Type = "file";
  if (change) change(a);
  return a;
}

// Marks the upload complete with the given hash and size. The default size equals Local's, so a
// verified file's size check passes unless a case overrides it.
void Completed(api::Asset& a, const std::string& hash, int64_t size = 12 * MiB) {
  a.UploadCompletedAt = std::chrono::system_clock::now();
  a.Checksums.XXHash = hash;
  a.Filesize = size;
}

TEST(DecideFileTest, ReusesOnlyWhatStillHolds) {
  // A 12 MiB file in two parts of 6 MiB; part 0 reached the store; its URLs are valid for an
  // hour after kIssued, and the margin is ten minutes.
  const PreviousRun run = ReadPreviousRun({
      FileRecord("/m/clip.mov", Local(), Upload("A", 2), "F", "video/quicktime"),
      PartRecord("A", 0),
      VerifiedRecord("/m/done.mov", Local(), "V", "F", "aaaaaaaaaaaaaaaa"),
      VerifiedRecord("/m/by-size.mov", Local(), "S", "F", ""),
      // One part: sent whole or not at all, so its URL is not kept.
      FileRecord("/m/small.bin", Local(3000), Upload("B", 1), "F", "application/octet-stream"),
  });
  // A single-part file keeps no URLs, so the URL expiry can never stop or allow its reuse.
  ASSERT_TRUE(run.File("/m/small.bin")->Record.URLs.empty());
  const int64_t margin = 600;
  // Here the URLs have 300 seconds left, under the 600-second margin. The default now, kIssued +
  // 60, leaves 3540 seconds, which is enough.
  const int64_t late = kIssued + 3600 - 300;
  struct Case {
    const char* name;
    std::string path = "/m/clip.mov";
    EntryInfo local = Local();
    std::string parent = "F";
    // Each status function is applied to every asset of the run, so whichever asset the path's
    // record names gets the case's state.
    std::function<void(api::Asset&)> status;  // the service's record; null: not found
    int64_t now = kIssued + 60;
    FileDecision::Kind want = FileDecision::Afresh;
    std::set<int64_t> accepted{};
    int64_t bytes = 0;
    bool allIn = false;
  };
  auto open = [](api::Asset&) {};
  // These two copies differ from the recorded file only in modification time or inode, which is
  // what a file rewritten or replaced at the same path looks like.
  auto mtime = Local();
  mtime.ModifiedNs += 1;
  auto inode = Local();
  inode.Identity.Inode = 78;
  // "In flight" reuses part 0 and counts its 6 MiB, half of the 12 MiB file. Once the service
  // reports the upload complete, every part counts, the URLs no longer matter, and `late` does not
  // send it afresh. A verified file needs a completed upload with the recorded hash, or with the
  // recorded size when no hash was kept.
  const Case cases[] = {
      {.name = "in flight", .status = open, .want = FileDecision::Parts, .accepted = {0},
       .bytes = 6 * MiB},
      {.name = "no record", .path = "/m/other.mov", .status = open},
      {.name = "size changed", .local = Local(12 * MiB + 1), .status = open},
      {.name = "mtime changed", .local = mtime, .status = open},
      {.name = "another file at the path", .local = inode, .status = open},
      {.name = "another parent", .parent = "G", .status = open},
      {.name = "parent not reused", .parent = "", .status = open},
      {.name = "asset gone", .status = nullptr},
      {.name = "asset deleted",
       .status = [](api::Asset& a) { a.DeletedAt = std::chrono::system_clock::now(); }},
      {.name = "upload failed",
       .status = [](api::Asset& a) { a.UploadFailedAt = std::chrono::system_clock::now(); }},
      {.name = "URLs expire within the margin", .status = open, .now = late},
      {.name = "completed: every part is in, URLs no longer needed",
       .status = [](api::Asset& a) { Completed(a, "bbbbbbbbbbbbbbbb"); }, .now = late,
       .want = FileDecision::Parts, .accepted = {0, 1}, .bytes = 12 * MiB, .allIn = true},
      {.name = "one part, not at the store", .path = "/m/small.bin", .local = Local(3000),
       .status = open},
      {.name = "one part, completed", .path = "/m/small.bin", .local = Local(3000),
       .status = [](api::Asset& a) { Completed(a, "dddddddddddddddd", 3000); },
       .want = FileDecision::Parts, .accepted = {0}, .bytes = 3000, .allIn = true},
      {.name = "verified", .path = "/m/done.mov",
       .status = [](api::Asset& a) { Completed(a, "aaaaaaaaaaaaaaaa"); },
       .want = FileDecision::Verified, .bytes = 12 * MiB},
      {.name = "verified, the service's hash differs", .path = "/m/done.mov",
       .status = [](api::Asset& a) { Completed(a, "cccccccccccccccc"); }},
      {.name = "verified, the upload is not complete at the service", .path = "/m/done.mov",
       .status = open},
      {.name = "verified, the local file changed", .path = "/m/done.mov", .local = mtime,
       .status = [](api::Asset& a) { Completed(a, "aaaaaaaaaaaaaaaa"); }},
      {.name = "verified by size", .path = "/m/by-size.mov",
       .status = [](api::Asset& a) { Completed(a, ""); }, .want = FileDecision::Verified,
       .bytes = 12 * MiB},
      {.name = "verified by size, the service's size differs", .path = "/m/by-size.mov",
       .status = [](api::Asset& a) { Completed(a, "", 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetStatuses statuses;
    if (c.status) {
      // All four assets get the same state, so each case needs only one status function whatever
      // path it asks about.
      for (const char* id : {"A", "V", "S", "B"}) statuses[id] = Status(id, c.status);
    }
    auto d = DecideFile(run, c.path, c.local, c.parent, statuses, c.now, margin);
    EXPECT_EQ(d.Reuse, c.want);
    EXPECT_EQ(d.Accepted, c.accepted);
    EXPECT_EQ(d.ReusedBytes, c.bytes);
    EXPECT_EQ(d.AllIn, c.allIn);
    // The earlier record is handed back whenever the path has one, even when the decision is
    // Afresh, because the caller then deletes its asset.
    EXPECT_EQ(d.Entry != nullptr, (run.File(c.path) != nullptr));
  }
}

TEST(DecideFolderTest, ReusesALiveFolderUnderTheSameParent) {
  // The folder was recorded as asset F under the parent ROOT.
  const PreviousRun run = ReadPreviousRun({FolderRecord("/m/reel", "F", "ROOT")});
  AssetStatuses live{{"F", Status("F", [](api::Asset& a) { a.Type = "folder"; })}};
  AssetStatuses deleted{{"F", Status("F", [](api::Asset& a) {
                           a.Type = "folder";
                           a.DeletedAt = std::chrono::system_clock::now();
                         })}};
  // Status defaults to type "file", so this map checks that a live asset of the wrong kind is not
  // reused as a folder.
  AssetStatuses file{{"F", Status("F")}};
  EXPECT_EQ(DecideFolder(run, "/m/reel", "ROOT", live), "F");
  EXPECT_EQ(DecideFolder(run, "/m/reel", "OTHER", live), "");
  EXPECT_EQ(DecideFolder(run, "/m/reel", "", live), "");
  EXPECT_EQ(DecideFolder(run, "/m/reel", "ROOT", deleted), "");
  EXPECT_EQ(DecideFolder(run, "/m/reel", "ROOT", file), "");
  // An empty status map means the service did not report F, which is treated like a deleted asset.
  EXPECT_EQ(DecideFolder(run, "/m/reel", "ROOT", {}), "");
  EXPECT_EQ(DecideFolder(run, "/m/other", "ROOT", live), "");
}

TEST(ReadPreviousRunTest, ACreateRequestCountsAsUnansweredUntilItsPathsRecordFollows) {
  // Records 0 and 2 are answered by the records that follow them. Records 4 and 5 stay unanswered,
  // and record 6 is dropped because it lacks a name, parent and time.
  const std::vector<std::string> records = {
      CreatingRecord("/m/reel", "reel", true, 0, "ROOT", kIssued),
      FolderRecord("/m/reel", "F1", "ROOT"),
      CreatingRecord("/m/reel/a.mov", "a.mov", false, 5, "F1", kIssued),
      FileRecord("/m/reel/a.mov", Local(), Upload("A1", 1), "F1", "video/quicktime"),
      // A whole-file retry whose answer never came, and a first request likewise.
      CreatingRecord("/m/reel/a.mov", "a.mov", false, 5, "F1", kIssued + 60),
      CreatingRecord("/m/reel/b.mov", "b.mov", false, 7, "F1", kIssued + 61),
      R"({"kind":"creating","path":"/m/x"})",  // no name, parent or time
  };
  const PreviousRun run = ReadPreviousRun(records);
  ASSERT_EQ(run.Creations.size(), 2u);
  // For a path with both a file record and a later "creating" record, the later request is the one
  // left unanswered; its time is kIssued + 60 and its size is that of the request.
  EXPECT_EQ(run.Creations.at("/m/reel/a.mov").Record.At, kIssued + 60);
  EXPECT_EQ(run.Creations.at("/m/reel/b.mov").Record.Size, 7);
  EXPECT_FALSE(run.Creations.at("/m/reel/b.mov").Record.Folder);
  // The unanswered retry does not replace the path's file record, so A1 is still the file's asset.
  EXPECT_EQ(run.File("/m/reel/a.mov")->Record.Asset, "A1");
  // A compaction keeps them.
  auto live = LiveRecords(records);
  // Each of the two unanswered requests must survive the compaction.
  EXPECT_EQ(std::count(live.begin(), live.end(), records[4]) +
                std::count(live.begin(), live.end(), records[5]),
            2);
}

TEST(ReadPreviousRunTest, ADeleteCountsUntilTheServiceConfirmedIt) {
  // Only W and Y end without a "deleted" record: X was confirmed, and W was set out again after
  // its confirmation.
  const std::vector<std::string> records = {
      DeleteRecord("X"), DeleteRecord("Y"), DeletedRecord("X"),
      DeletedRecord("Z"),  // confirmed by a run that never named it: nothing to do
      DeleteRecord("W"), DeletedRecord("W"), DeleteRecord("W"),  // set out again later
  };
  const PreviousRun run = ReadPreviousRun(records);
  // The confirmation of Z, which no record set out to delete, adds nothing.
  EXPECT_EQ(run.Deletes, (std::set<std::string>{"W", "Y"}));
  auto ids = run.AssetIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"W", "Y"}));  // their state is looked up
  // A compaction keeps the deletes not confirmed, once each.
  auto live = LiveRecords(records);
  std::sort(live.begin(), live.end());
  // Exactly one record each for W and Y survives: the confirmed X and Z leave nothing behind.
  EXPECT_EQ(live, (std::vector<std::string>{DeleteRecord("W"), DeleteRecord("Y")}));
}

TEST(ReadPreviousRunTest, ARunThatDidNotResumeStaysCleanUpOnlyThroughACompaction) {
  const std::vector<std::string> records = {
      NoResumeRecord(),
      FileRecord("/m/a.mov", Local(), Upload("A1", 2), "ROOT", "video/quicktime"),
      PartRecord("A1", 0),
  };
  // A run that did not resume stays that way after compaction, because the "no-resume" record is
  // kept. Without that record the same file and part read as a run that can be resumed.
  EXPECT_TRUE(ReadPreviousRun(records).NoResume);
  EXPECT_TRUE(ReadPreviousRun(LiveRecords(records)).NoResume);
  EXPECT_FALSE(ReadPreviousRun({records[1], records[2]}).NoResume);
}

TEST(FindCreatedTest, OnlyAnAssetTheRequestCanHaveMade) {
  // Turns Unix seconds into the time points the assets carry.
  const auto at = [](int64_t unix) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  };
  // An unanswered request for the file b.mov, 7 bytes, under F, sent at kIssued.
  const JournalRecord file = ReadPreviousRun({CreatingRecord("/m/b.mov", "b.mov", false, 7, "F",
                                                             kIssued)})
                                 .Creations.at("/m/b.mov")
                                 .Record;
  const JournalRecord folder =
      ReadPreviousRun({CreatingRecord("/m/day", "day", true, 0, "F", kIssued)})
          .Creations.at("/m/day")
          .Record;
  // By default each child matches the file request: same name, kind and size, changed one second
  // after it, with no upload done and not deleted. Each case changes one of these.
  const auto child = [&](const std::string& id, std::function<void(api::Asset&)> change) {
    api::Asset a;
    a.ID = id;
    a.Name = "b.mov";
    a.Type = "file";
    a.Filesize = 7;
    a.UpdatedAt = at(kIssued + 1);
    change(a);
    return a;
  };
  struct Case {
    std::string name;
    const JournalRecord& creating;
    std::function<void(api::Asset&)> change;
    bool found;
  } cases[] = {
      {"made by the request", file, [](api::Asset&) {}, true},
      {"dated within the clocks' skew", file, [&](api::Asset& a) { a.UpdatedAt = at(kIssued - 60); },
       true},
      {"older than the request", file, [&](api::Asset& a) { a.UpdatedAt = at(kIssued - 3600); },
       false},
      {"undated", file, [](api::Asset& a) { a.UpdatedAt.reset(); }, false},
      {"another name", file, [](api::Asset& a) { a.Name = "B.mov"; }, false},
      {"another size", file, [](api::Asset& a) { a.Filesize = 8; }, false},
      {"uploaded", file, [&](api::Asset& a) { a.UploadCompletedAt = at(kIssued + 2); }, false},
      {"in the trash", file, [&](api::Asset& a) { a.DeletedAt = at(kIssued + 2); }, false},
      {"known to the journal", file, [](api::Asset& a) { a.ID = "KNOWN"; }, false},
      {"a folder of the name", file, [](api::Asset& a) { a.Type = "folder"; }, false},
      {"the folder asked for", folder,
       [](api::Asset& a) {
         // A folder request is matched by name and the folder kind; the folder's size is set to 0
         // here.
         a.Name = "day";
         a.Type = "folder";
         a.Filesize = 0;
       },
       true},
      {"a file where a folder was asked for", folder, [](api::Asset& a) { a.Name = "day"; },
       false},
  };
  for (const auto& c : cases) {
    const std::vector<api::Asset> children = {child("X", c.change)};
    // "KNOWN" stands for an asset the journal already names, so it is never taken as the request's
    // result.
    const api::Asset* got = FindCreated(c.creating, children, {"KNOWN"}, 600);
    EXPECT_EQ(got != nullptr, c.found) << c.name;
  }
  // Of several, the latest changed.
  const std::vector<api::Asset> two = {child("OLD", [](api::Asset&) {}),
                                       child("NEW", [&](api::Asset& a) { a.UpdatedAt = at(kIssued + 5); })};
  ASSERT_NE(FindCreated(file, two, {}, 600), nullptr);
  EXPECT_EQ(FindCreated(file, two, {}, 600)->ID, "NEW");
}

}  // namespace
}  // namespace tandrel::upload
