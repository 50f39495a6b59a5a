// Local names and the conflict rules on a real temporary folder, including names from the
// service that would otherwise point outside the destination.
#include "engine/download/local_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/download/settings.h"
#include "testing/test_dir.h"

namespace tandrel::download {
namespace {

namespace fs = std::filesystem;

TEST(ConflictRuleTest, KeepBothUntilTheHostChooses) {
  ConflictRule rule;
  EXPECT_EQ(rule.Get(), "keep-both");
  rule.Set(kConflictSkip);
  EXPECT_EQ(rule.Get(), "skip");
  EXPECT_EQ(Settings{}.EffectiveConflictRule(), "keep-both");
}

TEST(LocalNameTest, CleansNamesAndNamesProxiesOfVideosMp4) {
  struct Case {
    std::string name, resolution;
    bool video;
    std::string want;
  } cases[] = {
      {"a/b:c", "", false, "a-b-c"},
      {"", "original", false, "Untitled"},
      {"   ", "", false, "Untitled"},
      {".", "", false, "-"},
      {"..", "", false, "--"},
      {".. ", "", false, "--"},  // cleans to ".."
      {". ", "", false, "-"},
      {"...", "", false, "..."},
      {"../x", "", false, "..-x"},
      {"Scene 1.mov", "h264_540", true, "Scene 1.mp4"},
      {"Scene 1.mov", "original", true, "Scene 1.mov"},
      {"Scene 1.mov", "", true, "Scene 1.mov"},
      {"still.png", "h264_540", false, "still.png"},  // only videos become .mp4
      {"clip", "h264_720", true, "clip.mp4"},
      {"..", "h264_720", true, "--.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalName(c.name, c.resolution, c.video), c.want)
        << "'" << c.name << "' " << c.resolution;
  }
}

class CreateLocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tandrel::testing::FreshTestDir("paths");
    dest = root / "dest";
    fs::create_directories(dest);
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string at(const std::string& name) const { return (dest / name).string(); }

  fs::path root, dest;
  TakenNames names;
};

TEST_F(CreateLocalPathTest, FreePathIsUsedUnderEveryRule) {
  for (const char* rule : {"keep-both", "overwrite", "skip", "", "other"}) {
    TakenNames job;  // a job of its own each time
    auto p = CreateLocalPath("clip.mov", "file", 3, dest.string(), rule, job);
    ASSERT_TRUE(p) << rule;
    EXPECT_EQ(p->Path, at("clip.mov")) << rule;
    EXPECT_FALSE(p->Replace) << rule;
  }
}

TEST_F(CreateLocalPathTest, KeepBothCountsUpPastNamesTheJobTook) {
  write(dest / "clip.mov", "abc");
  auto first = CreateLocalPath("clip.mov", "file", 3, dest.string(), "keep-both", names);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path, at("clip 1.mov"));
  auto second = CreateLocalPath("clip.mov", "file", 3, dest.string(), "keep-both", names);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Path, at("clip 2.mov"));
  // Folders follow the same rule.
  fs::create_directory(dest / "Shots");
  EXPECT_EQ(CreateLocalPath("Shots", "folder", 0, dest.string(), "keep-both", names).value().Path,
            at("Shots 1"));
}

TEST_F(CreateLocalPathTest, SkipRefusesSameSizeFileAndReusesFolders) {
  write(dest / "clip.mov", "abc");
  auto same = CreateLocalPath("clip.mov", "file", 3, dest.string(), "skip", names);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(),
            "Skipping download because the file already exists: " + at("clip.mov"));
  auto other = CreateLocalPath("clip.mov", "file", 4, dest.string(), "skip", names);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Path, at("clip.mov"));
  EXPECT_EQ(std::filesystem::file_size(dest / "clip.mov"), 3u);  // not touched by the choice

  fs::create_directories(dest / "Shots" / "a");
  auto folder = CreateLocalPath("Shots", "folder", 0, dest.string(), "skip", names);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Path, at("Shots"));
  EXPECT_TRUE(fs::exists(dest / "Shots" / "a"));
}

TEST_F(CreateLocalPathTest, OverwriteRemovesOnlyTheEntryInsideTheDestination) {
  write(dest / "clip.mov", "abc");
  fs::create_directories(dest / "Shots" / "deep");
  write(dest / "Shots" / "deep" / "x", "x");
  EXPECT_EQ(CreateLocalPath("clip.mov", "file", 3, dest.string(), "overwrite", names).value().Path,
            at("clip.mov"));
  // The file stays until the finished download replaces it.
  EXPECT_TRUE(fs::exists(dest / "clip.mov"));
  EXPECT_EQ(CreateLocalPath("Shots", "folder", 0, dest.string(), "overwrite", names).value().Path, at("Shots"));
  EXPECT_FALSE(fs::exists(dest / "Shots"));

  // A symbolic link in the destination is removed itself, never what it points to.
  fs::create_directories(root / "outside");
  write(root / "outside" / "keep", "k");
  fs::create_directory_symlink(root / "outside", dest / "Linked");
  EXPECT_EQ(CreateLocalPath("Linked", "folder", 0, dest.string(), "overwrite", names).value().Path,
            at("Linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "Linked")));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
}

TEST_F(CreateLocalPathTest, OverwriteFailureIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  fs::create_directories(dest / "Locked" / "inner");
  write(dest / "Locked" / "inner" / "f", "f");
  fs::permissions(dest / "Locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  auto p = CreateLocalPath("Locked", "folder", 0, dest.string(), "overwrite", names);
  fs::permissions(dest / "Locked" / "inner", fs::perms::owner_all);
  ASSERT_FALSE(p);
  EXPECT_EQ(
      p.error().Message(),
      "Skipping download because the existing folder can not be overwritten: " + at("Locked"));
}

TEST_F(CreateLocalPathTest, NamesThatLeaveTheFolderAreRefusedUnderEveryRule) {
  // The destination's parent holds a file of the same size that "skip" would find and a
  // folder that "overwrite" would remove, were ".." taken as a name.
  write(root / "sibling", "abc");
  for (const char* name : {"..", ".", "", "../sibling", "a/b"}) {
    for (const char* rule : {"keep-both", "overwrite", "skip", ""}) {
      auto p = CreateLocalPath(name, "folder", 3, dest.string(), rule, names);
      EXPECT_FALSE(p) << "'" << name << "' " << rule << " gave " << (p ? p->Path : "");
    }
  }
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(root / "sibling"));
  // The local names of such assets stay inside the destination.
  for (const char* name : {"..", ".", ".. ", "  "}) {
    auto p = CreateLocalPath(LocalName(name, "", false), "folder", 0, dest.string(), "overwrite", names);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(fs::path(p->Path).parent_path(), dest) << name;
  }
  EXPECT_TRUE(fs::exists(dest));
}

TEST_F(CreateLocalPathTest, NamesOfOneJobNeverShareAFile) {
  // Names that clean to one name, or differ only in case or normalisation, under every rule.
  for (const char* rule : {"keep-both", "overwrite", "skip", ""}) {
    TakenNames job;
    std::vector<std::string> got;
    for (const char* raw : {"x:1.mov", "x-1.mov", "X-1.MOV", "caf\u00e9", "cafe\u0301"}) {
      auto p = CreateLocalPath(LocalName(raw, "", false), "file", 3, dest.string(), rule, job);
      ASSERT_TRUE(p) << raw << " " << rule;
      got.push_back(fs::path(p->Path).filename().string());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"x-1.mov", "x-1 1.mov", "X-1 2.MOV", "caf\u00e9",
                                             "cafe\u0301 1"}))
        << rule;
  }
}

TEST_F(CreateLocalPathTest, ExistingEntriesAreNeverFollowedOrWrittenInto) {
  fs::create_directories(root / "outside");
  write(root / "outside" / "target.mov", "precious");
  fs::create_symlink(root / "outside" / "target.mov", dest / "clip.mov");
  struct Case {
    const char* rule;
    bool ok;
    const char* path;
    bool replace;
  } cases[] = {
      {"keep-both", true, "clip 1.mov", false},
      {"", true, "clip 1.mov", false},  // no rule: as keep-both
      {"skip", false, "", false},       // a link is not a finished download of the file
      {"overwrite", true, "clip.mov", true},
  };
  for (const auto& c : cases) {
    TakenNames job;
    auto p = CreateLocalPath("clip.mov", "file", 8, dest.string(), c.rule, job);
    ASSERT_EQ(p.has_value(), c.ok) << c.rule;
    if (!c.ok) continue;
    EXPECT_EQ(p->Path, at(c.path)) << c.rule;
    EXPECT_EQ(p->Replace, c.replace) << c.rule;
  }

  // The finished file replaces the link itself; the link's target is untouched.
  auto temp = CreateTemporaryFile(dest.string());
  ASSERT_TRUE(temp);
  write(*temp, "new");
  EXPECT_TRUE(MoveToFinalName(*temp, at("clip.mov"), true));
  EXPECT_FALSE(fs::is_symlink(dest / "clip.mov"));
  EXPECT_EQ(fs::file_size(dest / "clip.mov"), 3u);
  EXPECT_EQ(fs::file_size(root / "outside" / "target.mov"), 8u);

  // Without replace, an entry that appeared meanwhile stays.
  temp = CreateTemporaryFile(dest.string());
  ASSERT_TRUE(temp);
  EXPECT_FALSE(MoveToFinalName(*temp, at("clip.mov"), false));
  EXPECT_EQ(fs::file_size(dest / "clip.mov"), 3u);
  // A temporary file is never made through a link or in a missing folder.
  EXPECT_FALSE(CreateTemporaryFile((dest / "missing").string()));
}

}  // namespace
}  // namespace tandrel::download
