/*
 * Tests the fileutils helpers. Pure name functions such as cleanup, trimming, numbering, NameKey,
 * RemoveExtension and Join are checked against tables. The file-system functions run in a fresh
 * temporary folder per test that TearDown removes. Expected values are traced from the
 * implementation's rules, such as the quarter-length extension limit, character-boundary cuts and
 * lstat-based existence checks.
 */
#include "engine/fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tandrel::fileutils {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, named from the process ID and a random number, so concurrent test
// runs do not collide.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tandrel-fileutils-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates or overwrites the file with the given content and returns its full path as text.
  std::string Touch(const std::string& name, const std::string& content = "") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST(FileNameTest, CleanupFileName) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "Untitled"},
      {"   ", ""},
      {"clip: take 2?  ", "clip- take 2-"},
      {"a/b\\c\"d<e>f|g?h*i", "a-b-c-d-e-f-g-h-i"},
      {"  lead.  ", "  lead."},
      {"tab\t", "tab-"},
      {"new\nline\r\x7f.mov", "new-line--.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanupFileName(c.in), c.want) << '"' << c.in << '"';
  // A NUL inside a name would cut the path short at the system call.
  EXPECT_EQ(CleanupFileName(std::string("a\0b", 3)), "a-b");
  EXPECT_EQ(CleanupFileName(std::string("\0", 1)), "-");
}

TEST(FileNameTest, TrimAndNumberStayWithinTheLimitOnCharacterBoundaries) {
  std::string cjk;
  // That makes 270 bytes of base, which is longer than the 255-byte limit on its own.
  for (int i = 0; i < 90; ++i) cjk += "\u6f22";  // 3 bytes each
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short.mov", 255, "short.mov"},
      {cjk + ".mov", 255, cjk.substr(0, 3 * 83) + ".mov"},  // 253 bytes: no character cut
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {"ab" + std::string(100, 'x'), 10, "abxxxxxxxx"},  // an extension too long is not kept
  };
  for (const auto& c : cases) EXPECT_EQ(TrimFileName(c.in, c.max), c.want) << c.in;

  EXPECT_EQ(NumberedName("clip.mov", 2), "clip 2.mov");
  EXPECT_EQ(NumberedName("notes", 12), "notes 12");
  std::string numbered = NumberedName(cjk + ".mov", 7);
  EXPECT_LE(numbered.size(), kMaxNameBytes);
  // The suffix " 7.mov" is 6 bytes, so the base is trimmed to 249 bytes. Offset 249 starts a
  // character, so nothing is cut and the total is exactly 255.
  EXPECT_EQ(numbered, cjk.substr(0, 3 * 83) + " 7.mov");
}

TEST(FileNameTest, NameKeyFoldsCaseAndNormalisation) {
  EXPECT_EQ(NameKey("Clip.MOV"), NameKey("clip.mov"));
  EXPECT_EQ(NameKey("Caf\u00e9.mov"), NameKey("cafe\u0301.mov"));  // NFC and NFD
  // Case folding turns "ß" into "ss", so both spellings produce the same key.
  EXPECT_EQ(NameKey("STRASSE"), NameKey("stra\u00dfe"));
  // A numbered name must give a different key, or FirstFreeName's candidates would collide with
  // the original.
  EXPECT_NE(NameKey("clip 1.mov"), NameKey("clip.mov"));
}

TEST(FileNameTest, RemoveExtension) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"clip.mov", "clip"},
      {"clip.final.mov", "clip.final"},
      {"clip", "clip"},
      {".bashrc", ""},
      {"dir.d/clip", "dir.d/clip"},
      {"dir.d\\clip", "dir.d\\clip"},
      {"dir.d/clip.mp4", "dir.d/clip"},
      {"", ""},
  };
  // The dot-in-folder cases check that the backward scan stops at either separator before it finds
  // a dot.
  for (const auto& c : cases) EXPECT_EQ(RemoveExtension(c.in), c.want) << c.in;
}

TEST(FileNameTest, Join) {
  const struct {
    const char* folder;
    const char* name;
    const char* want;
  } cases[] = {
      {"/a/b", "c.txt", "/a/b/c.txt"},
      {"/a//b/", "c", "/a/b/c"},
      {"a/./b", "../c", "a/c"},
      {"/a", "/etc/passwd", "/a/etc/passwd"},
      {"", "c", "c"},
      {"/a/", "", "/a"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) {
    // The message shows both inputs, so a failing row can be identified.
    EXPECT_EQ(Join(c.folder, c.name), c.want) << c.folder << " + " << c.name;
  }
}

TEST_F(FileUtilsTest, PathExists) {
  EXPECT_TRUE(PathExists(Touch("f")));
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_FALSE(PathExists(dir_ / "missing"));
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  // stat follows the link to a missing target, gets ENOENT and reports the link as absent.
  EXPECT_FALSE(PathExists(dir_ / "dangling"));
  // Any failure other than "does not exist" counts as present (here: not a directory).
  EXPECT_TRUE(PathExists(dir_ / "f" / "child"));
}

TEST_F(FileUtilsTest, UniquePathNumbersTakenNames) {
  const std::string folder = dir_.string();
  EXPECT_EQ(*UniquePath("clip.mov", dir_), folder + "/clip.mov");

  Touch("clip.mov");
  Touch("clip 1.mov");
  // "clip.mov" and "clip 1.mov" are taken, so the third candidate, number 2, is returned.
  EXPECT_EQ(*UniquePath("clip.mov", dir_), folder + "/clip 2.mov");

  Touch("notes");
  EXPECT_EQ(*UniquePath("notes", dir_), folder + "/notes 1");

  Touch("a.b.c");
  // Only the last dot splits off the extension, so the number goes before ".c".
  EXPECT_EQ(*UniquePath("a.b.c", dir_), folder + "/a.b 1.c");

  // A folder of the same name counts as taken too.
  fs::create_directory(dir_ / "shots");
  EXPECT_EQ(*UniquePath("shots", dir_), folder + "/shots 1");
}

TEST_F(FileUtilsTest, UniquePathIsBoundedAndStopsOnErrors) {
  // A name the file system refuses as too long is an error, not a name taken for ever.
  auto tooLong = UniquePath(std::string(300, 'a'), dir_);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_NE(tooLong.error().Message().find("too long"), std::string::npos);
  // A dangling link is an entry: nothing is created through it.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.mov");
  EXPECT_EQ(*UniquePath("link.mov", dir_), (dir_ / "link 1.mov").string());
  // The numbering ends.
  auto full = FirstFreeName("x", [](const std::string&) -> Result<bool> { return true; });
  EXPECT_FALSE(full.has_value());
}

TEST_F(FileUtilsTest, RemoveEntryAtNeverFollowsLinks) {
  fs::create_directories(dir_ / "outside");
  Touch("outside/keep.txt", "keep");
  fs::create_directories(dir_ / "dest" / "tree" / "sub");
  Touch("dest/tree/sub/a.txt", "a");
  // Both links point at the outside folder. Removing through them must delete only the links.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "dest" / "tree" / "link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "dest" / "top-link");
  int dirfd = ::open((dir_ / "dest").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  EXPECT_TRUE(RemoveEntryAt(dirfd, "tree"));
  EXPECT_TRUE(RemoveEntryAt(dirfd, "top-link"));
  // A missing entry is success.
  EXPECT_TRUE(RemoveEntryAt(dirfd, "missing"));
  ::close(dirfd);
  EXPECT_TRUE(fs::is_empty(dir_ / "dest"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep.txt"));
}

TEST_F(FileUtilsTest, UniquePathInMissingFolderIsThePlainJoin) {
  // lstat in a missing folder gives ENOENT, so the first name is free, and Join drops the trailing
  // ".".
  EXPECT_EQ(*UniquePath("x.mov", dir_ / "missing" / "."), (dir_ / "missing" / "x.mov").string());
}

TEST_F(FileUtilsTest, GetFileSize) {
  EXPECT_EQ(GetFileSize(Touch("f", std::string(12345, 'x'))), 12345);
  auto missing = GetFileSize(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  // The error text carries the path, so the file name must appear in it.
  EXPECT_NE(missing.error().Message().find("missing"), std::string::npos);
}

// Known digests, taken from `xxhsum -H64`, of content that crosses the 32-byte stripes and the
// read buffer's boundaries.
TEST_F(FileUtilsTest, XXHashMatchesReferenceDigests) {
  const struct {
    size_t size;
    const char* want;
  } cases[] = {
      {0, "ef46db3751d8e999"},
      {1, "e934a84adb052768"},
      {31, "1add2d10328c4897"},
      {32, "333288d992cf3b16"},
      {1 << 20, "9980300baebd607e"},
      {(1 << 20) + 1, "c1b5014be93a67e3"},
      {3 * (1 << 20) + 17, "a5b766d0f593f952"},
  };
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    // The content is a fixed pattern, so the digests can be repeated and the data crosses the
    // buffer boundaries.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
    auto got = XXHash(Touch("data", content));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.size << " bytes";
  }
}

TEST_F(FileUtilsTest, XXHashFailures) {
  auto missing = XXHash(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("open"), std::string::npos);

  // A folder opens but cannot be read: the read failure is returned.
  auto folder = XXHash(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().Message().find("read"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::fileutils
