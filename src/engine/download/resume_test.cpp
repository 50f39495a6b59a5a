// What a resumed download takes from an earlier run's journal: when the service's bytes count as
// the same, which record of an asset wins, and which entries on disk are still the ones the
// earlier run left (anything replaced, touched, linked or moved is not).
#include "engine/download/resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "testing/test_dir.h"

namespace tandrel::download {
namespace {

namespace fs = std::filesystem;

const std::string kKey = resume::JournalKey({"download", "/dest", "a1"});

TEST(SameSourceTest, SizeAndHashOrWithoutAHashTheUpdateTime) {
  const ResumeRecord hashed{.Size = 10, .Hash = "aa", .Updated = 5, .Resolution = "original"};
  const ResumeRecord proxy{.Size = 10, .Updated = 5, .Resolution = "h264_720"};
  struct Case {
    const ResumeRecord& earlier;
    SourceState now;
    bool same;
  } cases[] = {
      {hashed, {10, "aa", 5, "original"}, true},
      {hashed, {10, "aa", 6, "original"}, true},  // the hash decides, not the record's time
      {hashed, {10, "bb", 5, "original"}, false},
      {hashed, {11, "aa", 5, "original"}, false},
      {hashed, {10, "", 5, "original"}, false},  // the hash is gone: nothing proves sameness
      {hashed, {10, "aa", 5, "h264_720"}, false},
      {proxy, {10, "", 5, "h264_720"}, true},
      {proxy, {10, "", 6, "h264_720"}, false},
      {proxy, {10, "", 0, "h264_720"}, false},  // no update time known now
      {ResumeRecord{.Resolution = "original"}, {0, "", 0, "original"}, false},  // unknown size
  };
  int n = 0;
  for (const auto& c : cases) EXPECT_EQ(SameSource(c.earlier, c.now), c.same) << "case " << n++;
}

TEST(FoldRecordsTest, TheLatestRecordOfAnAssetWins) {
  const std::vector<std::string> lines = {
      R"({"kind":"folder","asset":"F","path":"/d/Reel"})",
      R"({"kind":"file","asset":"A","path":"/d/a","partial":"/d/.p1","size":9})",
      R"({"kind":"part","asset":"A","offset":0,"length":4})",
      // A whole-file retry starts the part list again.
      R"({"kind":"file","asset":"A","path":"/d/a","partial":"/d/.p1","size":9})",
      R"({"kind":"part","asset":"A","offset":4,"length":5})",
      R"({"kind":"file","asset":"B","path":"/d/b","partial":"/d/.p2","size":3})",
      R"({"kind":"done","asset":"B","path":"/d/b","size":3})",
      R"({"kind":"done","asset":"C","path":"/d/c","size":3})",
      R"({"kind":"file","asset":"C","path":"/d/c","partial":"/d/.p3","size":3})",
      // Left out: a part of no planned file, relative paths, unknown kinds, no asset, not JSON.
      R"({"kind":"part","asset":"X","offset":0,"length":4})",
      R"({"kind":"done","asset":"R","path":"rel/r","size":3})",
      R"({"kind":"file","asset":"S","path":"/d/s","partial":"s.part","size":3})",
      R"({"kind":"rename","asset":"T","path":"/d/t"})",
      R"({"kind":"folder","path":"/d/u"})",
      R"({"kind":"part","asset":"A","offset":9,"length":0})",
      "not json",
  };
  EarlierRun run = FoldRecords(lines);
  EXPECT_EQ(run.Folders, (std::unordered_map<std::string, std::string>{{"F", "/d/Reel"}}));
  ASSERT_EQ(run.Files.size(), 2u);
  EXPECT_EQ(run.Files["A"].Parts, (std::set<std::pair<int64_t, int64_t>>{{4, 5}}));
  EXPECT_EQ(run.Files["C"].Planned.Partial, "/d/.p3");
  ASSERT_EQ(run.Done.size(), 1u);
  EXPECT_EQ(run.Done["B"].Size, 3);

  // A compacted journal holds the latest record of each asset and the parts of planned files.
  auto live = LiveRecords(lines);
  std::vector<std::string> latest = {lines[0], lines[3], lines[4], lines[6], lines[8]};
  std::ranges::sort(live);
  std::ranges::sort(latest);
  EXPECT_EQ(live, latest);
}

TEST(IsDirectlyInTest, OnlyAnEntryOfTheFolderItself) {
  EXPECT_TRUE(IsDirectlyIn("/d/Reel/a.mov", "/d/Reel"));
  EXPECT_TRUE(IsDirectlyIn("/d/Reel/a.mov", "/d/Reel/"));
  EXPECT_FALSE(IsDirectlyIn("/d/Reel/sub/a.mov", "/d/Reel"));
  EXPECT_FALSE(IsDirectlyIn("/d/a.mov", "/d/Reel"));
  EXPECT_FALSE(IsDirectlyIn("/d/Reel/..", "/d/Reel"));
  EXPECT_FALSE(IsDirectlyIn("/d/Reel/", "/d/Reel"));
}

// A real journal in a temporary state folder: the earlier run's records, then a Resume over them.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tandrel::testing::FreshTestDir("resume");
    journals = dir / "journals";
    dest = dir / "dest";
    fs::create_directories(journals);
    fs::create_directories(dest);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dest / name, std::ios::binary) << bytes;
    return (dest / name).string();
  }
  static ResumeRecord Stat(ResumeRecord r) {
    struct stat st {};
    EXPECT_EQ(::lstat(r.Kind == kRecordFile ? r.Partial.c_str() : r.Path.c_str(), &st), 0);
    r.Inode = st.st_ino;
    if (r.Kind == kRecordDone) r.Mtime = ModifiedNs(st);
    return r;
  }
  // The records as an earlier run left them, and a new run's Resume over them.
  std::unique_ptr<Resume> Resumed(const std::vector<ResumeRecord>& records) {
    {
      auto earlier = resume::Journal::Open(journals.string(), kKey);
      EXPECT_TRUE(earlier);
      std::vector<std::string> lines;
      for (const auto& r : records) lines.push_back(json::Encode(r));
      EXPECT_TRUE((*earlier)->Start({}, lines));
    }
    auto journal = resume::Journal::Open(journals.string(), kKey);
    EXPECT_TRUE(journal);
    return std::make_unique<Resume>(std::move(*journal));
  }

  fs::path dir, journals, dest;
};

TEST_F(ResumeTest, AFinishedFileCountsOnlyAsItWasLeft) {
  const std::string folder = dest.string();
  auto make = [&](const std::string& asset, const std::string& name) {
    return Stat({.Kind = kRecordDone, .Asset = asset, .Path = Write(name, "12345"), .Size = 5});
  };
  std::vector<ResumeRecord> records = {make("kept", "kept"),     make("touched", "touched"),
                                       make("replaced", "repl"), make("linked", "linked"),
                                       make("grown", "grown"),   make("gone", "gone")};
  // Touched: same bytes, another modification time.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((dest / "touched").c_str(), times), 0);
  // Replaced: another file of the same size and time in its place.
  const auto mtime = fs::last_write_time(dest / "repl");
  Write("repl.new", "12345");
  fs::last_write_time(dest / "repl.new", mtime);
  fs::rename(dest / "repl.new", dest / "repl");
  // Linked: a link to an equal file, never followed.
  Write("target", "12345");
  fs::remove(dest / "linked");
  fs::create_symlink(dest / "target", dest / "linked");
  Write("grown", "123456");
  fs::remove(dest / "gone");

  auto resume = Resumed(records);
  EXPECT_NE(resume->EarlierDone("kept", folder), nullptr);
  EXPECT_EQ(resume->EarlierDone("kept", (dest / "sub").string()), nullptr);  // planned elsewhere
  for (const char* asset : {"touched", "replaced", "linked", "grown", "gone", "unknown"}) {
    EXPECT_EQ(resume->EarlierDone(asset, folder), nullptr) << asset;
  }
}

TEST_F(ResumeTest, APartialFileIsReusedOnlyWhenItAndItsSourceAreUnchanged) {
  const std::string folder = dest.string();
  const SourceState source{10, "aa", 0, "original"};
  auto make = [&](const std::string& asset, const std::string& name) {
    ResumeRecord r{.Kind = kRecordFile,
                   .Asset = asset,
                   .Path = (dest / asset).string(),
                   .Partial = Write(name, "1234"),
                   .Size = 10,
                   .Hash = "aa",
                   .Resolution = "original"};
    return Stat(r);
  };
  std::vector<ResumeRecord> records = {
      make("kept", ".tandrel-0000000000000001.download"),
      make("longer", ".tandrel-0000000000000002.download"),
      make("replaced", ".tandrel-0000000000000003.download"),
      make("linked", ".tandrel-0000000000000004.download"),
      make("named", "not-a-partial.bin"),
  };
  records.push_back({.Kind = kRecordPart, .Asset = "kept", .Offset = 0, .Length = 4});
  Write(".tandrel-0000000000000002.download", "12345678901");
  // Replaced: made before the old one goes, so it cannot get the freed inode number.
  Write("new", "1234");
  fs::rename(dest / "new", dest / ".tandrel-0000000000000003.download");
  Write("target", "1234");
  fs::remove(dest / ".tandrel-0000000000000004.download");
  fs::create_symlink(dest / "target", dest / ".tandrel-0000000000000004.download");

  auto resume = Resumed(records);
  const EarlierFile* kept = resume->EarlierPartial("kept", folder, source);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Parts, (std::set<std::pair<int64_t, int64_t>>{{0, 4}}));
  EXPECT_EQ(resume->EarlierPartial("kept", folder, {10, "bb", 0, "original"}), nullptr);
  EXPECT_EQ(resume->EarlierPartial("kept", (dest / "sub").string(), source), nullptr);
  for (const char* asset : {"longer", "replaced", "linked", "named"}) {
    EXPECT_EQ(resume->EarlierPartial(asset, folder, source), nullptr) << asset;
  }

  // Dropping removes the partial file itself, never a link's target nor a file of another name.
  for (const char* asset : {"kept", "linked", "named"}) resume->DropEarlierPartial(asset);
  EXPECT_FALSE(fs::exists(dest / ".tandrel-0000000000000001.download"));
  EXPECT_TRUE(fs::exists(dest / "target"));
  EXPECT_TRUE(fs::is_symlink(dest / ".tandrel-0000000000000004.download"));
  EXPECT_TRUE(fs::exists(dest / "not-a-partial.bin"));
}

TEST_F(ResumeTest, AFolderIsReusedWhereItIsStillADirectory) {
  fs::create_directories(dest / "Reel");
  fs::create_directories(dest / "Other");
  fs::create_directory_symlink(dest / "Other", dest / "Linked");
  auto resume = Resumed({
      {.Kind = kRecordFolder, .Asset = "reel", .Path = (dest / "Reel").string()},
      {.Kind = kRecordFolder, .Asset = "linked", .Path = (dest / "Linked").string()},
      {.Kind = kRecordFolder, .Asset = "gone", .Path = (dest / "Gone").string()},
  });
  EXPECT_EQ(resume->EarlierFolder("reel", dest.string()), (dest / "Reel").string());
  EXPECT_EQ(resume->EarlierFolder("reel", (dest / "Other").string()), "");
  EXPECT_EQ(resume->EarlierFolder("linked", dest.string()), "");
  EXPECT_EQ(resume->EarlierFolder("gone", dest.string()), "");
}

// What this run records is what the next run folds back.
TEST_F(ResumeTest, RecordsOfThisRunAreTheNextRunsEarlierOnes) {
  {
    auto resume = Resumed({{.Kind = kRecordFolder, .Asset = "old", .Path = "/d/old"}});
    resume->RecordFolder("reel", (dest / "Reel").string());
    resume->RecordPart("a", {0, 4});
  }
  auto journal = resume::Journal::Open(journals.string(), kKey);
  ASSERT_TRUE(journal);
  EarlierRun run;
  ASSERT_TRUE((*journal)->ReadPrevious(
      [&](std::string_view line, resume::Journal::Place) { FoldRecord(run, line); }));
  EXPECT_EQ(run.Folders.size(), 2u);  // the earlier run's records were carried over
  EXPECT_EQ(run.Folders["reel"], (dest / "Reel").string());
}

}  // namespace
}  // namespace tandrel::download
