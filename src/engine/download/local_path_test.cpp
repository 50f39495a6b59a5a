// Local names and the conflict rules on a real temporary folder, including names from the
// service that would otherwise point outside the destination.
#include "engine/download/local_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_EQ(Settings{}.conflictRule(), "keep-both");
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
};

TEST_F(CreateLocalPathTest, FreePathIsUsedUnderEveryRule) {
  for (const char* rule : {"keep-both", "overwrite", "skip", "", "other"}) {
    auto p = createLocalPath("clip.mov", "file", 3, dest.string(), rule);
    ASSERT_TRUE(p) << rule;
    EXPECT_EQ(*p, at("clip.mov")) << rule;
  }
}

TEST_F(CreateLocalPathTest, KeepBothCountsUpPastPlaceholders) {
  write(dest / "clip.mov", "abc");
  auto first = createLocalPath("clip.mov", "file", 3, dest.string(), "keep-both");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, at("clip 1.mov"));
  ASSERT_FALSE(createPlaceholderFile(*first));
  auto second = createLocalPath("clip.mov", "file", 3, dest.string(), "keep-both");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, at("clip 2.mov"));
  // Folders follow the same rule.
  fs::create_directory(dest / "Shots");
  EXPECT_EQ(createLocalPath("Shots", "folder", 0, dest.string(), "keep-both").value(),
            at("Shots 1"));
}

TEST_F(CreateLocalPathTest, SkipRefusesSameSizeFileAndReusesFolders) {
  write(dest / "clip.mov", "abc");
  auto same = createLocalPath("clip.mov", "file", 3, dest.string(), "skip");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(),
            "Skipping download because the file already exists: " + at("clip.mov"));
  auto other = createLocalPath("clip.mov", "file", 4, dest.string(), "skip");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, at("clip.mov"));
  EXPECT_EQ(std::filesystem::file_size(dest / "clip.mov"), 3u);  // not touched by the choice

  fs::create_directories(dest / "Shots" / "a");
  auto folder = createLocalPath("Shots", "folder", 0, dest.string(), "skip");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, at("Shots"));
  EXPECT_TRUE(fs::exists(dest / "Shots" / "a"));
}

TEST_F(CreateLocalPathTest, OverwriteRemovesOnlyTheEntryInsideTheDestination) {
  write(dest / "clip.mov", "abc");
  fs::create_directories(dest / "Shots" / "deep");
  write(dest / "Shots" / "deep" / "x", "x");
  EXPECT_EQ(createLocalPath("clip.mov", "file", 3, dest.string(), "overwrite").value(),
            at("clip.mov"));
  EXPECT_FALSE(fs::exists(dest / "clip.mov"));
  EXPECT_EQ(createLocalPath("Shots", "folder", 0, dest.string(), "overwrite").value(), at("Shots"));
  EXPECT_FALSE(fs::exists(dest / "Shots"));

  // A symbolic link in the destination is removed itself, never what it points to.
  fs::create_directories(root / "outside");
  write(root / "outside" / "keep", "k");
  fs::create_directory_symlink(root / "outside", dest / "Linked");
  EXPECT_EQ(createLocalPath("Linked", "folder", 0, dest.string(), "overwrite").value(),
            at("Linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "Linked")));
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
}

TEST_F(CreateLocalPathTest, OverwriteFailureIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  fs::create_directories(dest / "Locked" / "inner");
  write(dest / "Locked" / "inner" / "f", "f");
  fs::permissions(dest / "Locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  auto p = createLocalPath("Locked", "folder", 0, dest.string(), "overwrite");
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
      auto p = createLocalPath(name, "folder", 3, dest.string(), rule);
      EXPECT_FALSE(p) << "'" << name << "' " << rule << " gave " << p.value_or("");
    }
  }
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(root / "sibling"));
  // The local names of such assets stay inside the destination.
  for (const char* name : {"..", ".", ".. ", "  "}) {
    auto p = createLocalPath(LocalName(name, "", false), "folder", 0, dest.string(), "overwrite");
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(fs::path(*p).parent_path(), dest) << name;
  }
  EXPECT_TRUE(fs::exists(dest));
}

TEST_F(CreateLocalPathTest, OverwriteRemovesDanglingLinkInsteadOfWritingThroughIt) {
  fs::create_symlink(root / "nowhere", dest / "clip.mov");
  EXPECT_EQ(createLocalPath("clip.mov", "file", 3, dest.string(), "overwrite").value(),
            at("clip.mov"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "clip.mov")));
}

TEST_F(CreateLocalPathTest, PlaceholderKeepsExistingContent) {
  write(dest / "f", "data");
  ASSERT_FALSE(createPlaceholderFile(at("f")));
  EXPECT_EQ(fs::file_size(dest / "f"), 4u);
  ASSERT_FALSE(createPlaceholderFile(at("new")));
  EXPECT_EQ(fs::file_size(dest / "new"), 0u);
  EXPECT_TRUE(createPlaceholderFile(at("missing/x")).has_value());
}

}  // namespace
}  // namespace tandrel::download
