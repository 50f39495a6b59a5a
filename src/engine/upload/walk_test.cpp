// The local walk: tree order, byte order of names, hidden entries, ".DS_Store", links never
// followed, unreadable and non-UTF-8 entries as skipped items, unclean root paths.
#include "engine/upload/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/upload/folder.h"
#include "testing/test_dir.h"

namespace tandrel::upload {
namespace {

namespace fs = std::filesystem;

// Each test walks folders under its own fresh directory and compares the items and skipped entries
// as strings.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::FreshTestDir("upload-walk"); }
  // Owner permissions are given back to root/locked first, since remove_all cannot empty a folder
  // it cannot list; the error-code form keeps this quiet in tests that never create that folder.
  void TearDown() override {
    fs::permissions(dir_ / "root" / "locked", fs::perms::owner_all, fs::perm_options::add,
                    ignored_);
    fs::remove_all(dir_);
  }

  void file(const std::string& rel, const std::string& content = "x") {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << content;
  }

  // "<F|D> <path relative to dir_> <parent's relative path, or the parent asset ID>" per item.
  std::vector<std::string> walk(const std::string& root, bool includeHidden) {
    // Cleared on each walk, so a test sees only the skipped entries of its latest walk.
    skipped_.clear();
    auto contents = GetFolderContents(
        nullptr, root, "dest", "job", includeHidden,
        [&](const std::string& path, const std::optional<EntryInfo>&, const Error& err) {
          // The message is kept up to its first colon, so "open <path>" stays and the system's
          // detail after it is dropped; a message with no colon stays whole.
          skipped_.push_back(fs::path(path).lexically_relative(dir_).string() + ": " +
                             err.Message().substr(0, err.Message().find(':')));
        });
    EXPECT_FALSE(contents.Err);
    // Items come parent first, so a parent's ID is mapped before any child looks it up.
    std::map<std::string, std::string> pathOfID;
    std::vector<std::string> out;
    for (const auto& item : contents.Items) {
      const std::string rel = fs::path(item->Path()).lexically_relative(dir_).string();
      pathOfID[item->ID()] = rel;
      std::string parent;
      if (auto f = std::dynamic_pointer_cast<Folder>(item)) {
        // Only the root carries a parent asset ID ("dest"); every other item has none and names
        // its parent by item ID, which maps back to the parent's relative path.
        parent = f->ParentAssetID().empty() ? pathOfID[f->ParentID()] : f->ParentAssetID();
      } else if (auto f = std::dynamic_pointer_cast<File>(item)) {
        parent = f->ParentAssetID().empty() ? pathOfID[f->ParentID()] : f->ParentAssetID();
      }
      // For example "F root/a/z.txt root/a".
      out.push_back((item->IsFolder() ? "D " : "F ") + rel + " " + parent);
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::string> skipped_;
  std::error_code ignored_;
};

TEST_F(WalkTest, TreeOrderHiddenEntriesAndLinks) {
  file("root/b.txt");
  file("root/B.txt");
  file("root/a/z.txt");
  file("root/a/.hidden");
  file("root/.cache/c.txt");
  file("root/.DS_Store");
  file("root/a/.DS_Store/inside.txt");  // a folder of that name: left out whole
  fs::create_symlink(dir_ / "root" / "b.txt", dir_ / "root" / "link.txt");
  // A folder link back to the root would make the walk loop if followed; neither it nor link.txt
  // appears below.
  fs::create_directory_symlink(dir_ / "root", dir_ / "root" / "a" / "loop");

  // Byte order puts ".cache" before "B.txt" before "a" before "b.txt", since '.' < 'B' < 'a' <
  // 'b'; both ".DS_Store" entries are left out even with hidden entries included.
  const std::vector<std::string> all = {
      "D root dest",          "D root/.cache root", "F root/.cache/c.txt root/.cache",
      "F root/B.txt root",    "D root/a root",      "F root/a/.hidden root/a",
      "F root/a/z.txt root/a", "F root/b.txt root",
  };
  EXPECT_EQ(walk((dir_ / "root").string(), true), all);
  EXPECT_EQ(walk((dir_ / "root").string(), false),
            (std::vector<std::string>{"D root dest", "F root/B.txt root", "D root/a root",
                                      "F root/a/z.txt root/a", "F root/b.txt root"}));
  // Unclean forms of the root give the same tree.
  EXPECT_EQ(walk((dir_ / "root").string() + "//", true), all);
  // "root/a/.." cleans lexically to "root".
  EXPECT_EQ(walk((dir_ / "root" / "a" / "..").string() + "/", true), all);
  // Left-out links and ".DS_Store" entries are not skipped items.
  EXPECT_TRUE(skipped_.empty());
}

TEST_F(WalkTest, AHiddenRootIsLeftOutUnlessHiddenEntriesAreIncluded) {
  file(".root/a.txt");
  // The hidden root is left out whole; included, it gives two items, the folder and a.txt.
  EXPECT_TRUE(walk((dir_ / ".root").string(), false).empty());
  EXPECT_EQ(walk((dir_ / ".root").string(), true).size(), 2u);
}

TEST_F(WalkTest, EntriesThatCannotBeUploadedAreSkippedItems) {
  file("root/ok.txt");
  file(std::string("root/bad\xff name.txt"));
  file("root/locked/secret.txt");
  ::mkfifo((dir_ / "root" / "pipe").c_str(), 0600);
  // With no permissions the folder's own entry is still read, but its contents cannot be listed.
  fs::permissions(dir_ / "root" / "locked", fs::perms::none);
  auto items = walk((dir_ / "root").string(), true);
  // A process running as root bypasses permissions, so the locked folder is listed and nothing
  // about it is skipped.
  const bool root = ::geteuid() == 0;  // root reads any folder
  std::vector<std::string> wantItems = {"D root dest", "D root/locked root"};
  if (root) wantItems.push_back("F root/locked/secret.txt root/locked");
  wantItems.push_back("F root/ok.txt root");
  EXPECT_EQ(items, wantItems);
  // Skipped entries come in walk order: "bad…", then "locked", then "pipe".
  std::vector<std::string> wantSkipped = {std::string("root/bad\xff name.txt: Skipping upload. The name is not valid UTF-8")};
  if (!root) wantSkipped.push_back("root/locked: open " + (dir_ / "root" / "locked").string());
  wantSkipped.push_back("root/pipe: Skipping upload. Not a regular file or folder");
  EXPECT_EQ(skipped_, wantSkipped);
}

TEST_F(WalkTest, ARootThatCannotBeReadIsAnError) {
  auto contents =
      GetFolderContents(nullptr, (dir_ / "missing").string(), "dest", "job", true, nullptr);
  EXPECT_TRUE(contents.Err.has_value());
  EXPECT_TRUE(contents.Items.empty());
}

TEST_F(WalkTest, AWalkStopsOnceItsJobHasEnded) {
  for (int i = 0; i < 50; ++i) file("root/d" + std::to_string(i) + "/f.txt");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int seen = 0;
  // The handler of skipped entries is the walk's only call-out: an unreadable entry in the
  // middle ends the job.
  ::mkfifo((dir_ / "root" / "d3" / "pipe").c_str(), 0600);
  auto contents = GetFolderContents(
      ctx, (dir_ / "root").string(), "dest", "job", true,
      [&](const std::string&, const std::optional<EntryInfo>&, const Error&) {
        ++seen;
        // Cancelling from inside the handler ends the job's context, and the walk stops at its
        // next check.
        cancel();
      });
  EXPECT_EQ(seen, 1);
  // The root, d0..d3 with their files (d1, d10..d19, d2, d20..d29, d3 in byte order), nothing after.
  ASSERT_FALSE(contents.Items.empty());
  // In byte order, d0, d1, d10..d19, d2, d20..d29 and d3 make 24 folders with 24 files; with the
  // root that is 49 items, well below the 101 of a full walk.
  EXPECT_LT(contents.Items.size(), 60u);
  // In d3, "f.txt" sorts before "pipe", so it is the last item taken before the cancel.
  EXPECT_EQ(contents.Items.back()->Path(), (dir_ / "root" / "d3" / "f.txt").string());
}

TEST_F(WalkTest, EntriesRecordTheFileTheyName) {
  file("root/a.txt", "abc");
  auto st = StatPath((dir_ / "root" / "a.txt").string(), false);
  ASSERT_TRUE(st.has_value());
  struct stat raw{};
  ASSERT_EQ(::stat((dir_ / "root" / "a.txt").c_str(), &raw), 0);
  // The identity is the device and inode that stat reports.
  EXPECT_EQ(st->Info.Identity, (transfer::FileIdentity{raw.st_dev, raw.st_ino}));
  EXPECT_FALSE(st->Info.NamedByLink);
  fs::create_symlink(dir_ / "root" / "a.txt", dir_ / "link.txt");
  // Following the link reaches the same file, and NamedByLink records that the path itself was a
  // link.
  auto viaLink = StatPath((dir_ / "link.txt").string(), true);
  ASSERT_TRUE(viaLink.has_value());
  EXPECT_EQ(viaLink->Info.Identity, st->Info.Identity);
  EXPECT_TRUE(viaLink->Info.NamedByLink);
}

}  // namespace
}  // namespace tandrel::upload
