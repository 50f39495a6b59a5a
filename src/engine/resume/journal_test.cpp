/*
 * Tests of the journal, run on real files in a fresh folder for each test. A first Journal opens,
 * starts and appends records, then is destroyed or removed, and a second Open of the same key
 * reads what was left through ReadPrevious. Damaged files are planted byte for byte with WriteAll
 * before reopening. The compaction tests set a small size floor and use a fold that keeps the
 * latest record per key. They then check the file size, which records remain, and what a copy of
 * the folder taken mid-compaction holds.
 */
#include "engine/resume/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/test_dir.h"

namespace tandrel::resume {
namespace {

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates or creates the file, so each damaged case replaces the earlier text completely.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The earlier run's records, as a later run reads them.
std::vector<std::string> PreviousOf(const Journal& j) {
  // ReadPrevious must succeed here; the places it hands on are dropped.
  std::vector<std::string> out;
  EXPECT_TRUE(j.ReadPrevious([&](std::string_view r, Journal::Place) { out.emplace_back(r); }));
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, and TearDown deletes it.
  const std::string folder_ = testing::FreshTestDir("journal").string();
  const std::string key_ = JournalKey({"download", "/dest", "a1"});
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path() const { return folder_ + "/" + key_ + ".journal"; }

  // A journal that an earlier run left with `records`.
  void LeaveJournal(const std::vector<std::string>& records) {
    // The Journal is destroyed at the end of this scope, which releases the lock and keeps the
    // file, as a stopped helper would.
    auto j = Journal::Open(folder_, key_);
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_TRUE((*j)->Start({}));
    for (const auto& r : records) (*j)->Append(r);
  }
};

TEST_F(JournalTest, KeysSeparateTheirParts) {
  EXPECT_NE(JournalKey({"ab", "c"}), JournalKey({"a", "bc"}));
  EXPECT_EQ(JournalKey({"a", "b"}), JournalKey(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(key_.size(), 16u);
}

TEST_F(JournalTest, ALaterRunReadsWhatTheEarlierOneAppendedAndStartsAfresh) {
  LeaveJournal({R"({"a":1})", R"({"b":"x\ty"})"});
  {
    auto j = Journal::Open(folder_, key_);
    ASSERT_TRUE(j);
    std::vector<Journal::Place> places;
    std::vector<std::string> previous;
    ASSERT_TRUE((*j)->ReadPrevious([&](std::string_view r, Journal::Place at) {
      previous.emplace_back(r);
      places.push_back(at);
    }));
    EXPECT_EQ(previous, (std::vector<std::string>{R"({"a":1})", R"({"b":"x\ty"})"}));
    EXPECT_EQ((*j)->Distrust(), "");
    // The second record carried over from the earlier file, then one of this run.
    ASSERT_TRUE((*j)->Start({places[1]}, {R"({"e":4})"}));
    // ReadPrevious is for before Start only and fails once the file has been replaced.
    EXPECT_FALSE((*j)->ReadPrevious([](std::string_view, Journal::Place) {}));
    (*j)->Append(std::vector<std::string>{R"({"c":2})", R"({"d":3})"});
    // Append writes straight to the file, so the reported size equals the size on disk.
    EXPECT_EQ((*j)->Bytes(), static_cast<int64_t>(ReadAll(path()).size()));
  }
  auto j = Journal::Open(folder_, key_);
  ASSERT_TRUE(j);
  // File order is the carried-over line, then Start's records, then the appends.
  EXPECT_EQ(PreviousOf(**j), (std::vector<std::string>{R"({"b":"x\ty"})", R"({"e":4})",
                                                       R"({"c":2})", R"({"d":3})"}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, DamageMakesTheWholeJournalUntrustedButATornLastLineIsDropped) {
  LeaveJournal({R"({"a":1})", R"({"b":2})"});
  const std::string good = ReadAll(path());
  // Each case names the file text, the records a later run should still get, and whether the
  // journal as a whole is distrusted.
  struct Case {
    std::string name, text;
    std::vector<std::string> previous;
    bool distrusted;
  } cases[] = {
      {"torn last line", good + R"({"c":3})" + "\tabc", {R"({"a":1})", R"({"b":2})"}, false},
      {"cut at a line's end", good.substr(0, good.find('\n', good.find('\n') + 1) + 1),
       {R"({"a":1})"}, false},
      {"a byte changed", [&] { auto t = good; t[t.find("\"b\"") + 1] = 'z'; return t; }(), {},
       true},
      {"no checksum", good + "{\"c\":3}\n", {}, true},
      {"empty", "", {}, true},
      {"another key's header", [&] {
         auto t = good;
         // Swaps the header's key for a different 16-character one, so the header no longer names
         // this journal.
         t.replace(t.find(key_), 16, std::string(16, '0'));
         return t;
       }(), {}, true},
  };
  // Open succeeds even on an untrusted file; only ReadPrevious and Distrust show the difference.
  for (const auto& c : cases) {
    WriteAll(path(), c.text);
    auto j = Journal::Open(folder_, key_);
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(PreviousOf(**j), c.previous) << c.name;
    EXPECT_EQ(!(*j)->Distrust().empty(), c.distrusted) << c.name;
  }
}

TEST_F(JournalTest, OneHolderAtATimeAndRemoveEndsIt) {
  auto first = Journal::Open(folder_, key_);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Start({}));
  // The first holder's flock makes a second Open of the same key fail.
  EXPECT_FALSE(Journal::Open(folder_, key_));
  // Counts this process's descriptors through /proc/self/fd symlinks that point into the journal
  // folder, which works only on Linux.
  const auto openFiles = [this] {
    int n = 0;  // descriptors of this process open on a file of the journal folder
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with(folder_)) ++n;
    }
    return n;
  };
  EXPECT_GT(openFiles(), 0);
  (*first)->Remove();
  (*first)->Append(R"({"late":1})");  // after Remove: nothing is written
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  // The Journal still lives (its job object may outlive the job), but holds no descriptor.
  EXPECT_EQ(openFiles(), 0);
  // Destroying the removed Journal frees the key, and the next Open finds no earlier file.
  first->reset();
  auto second = Journal::Open(folder_, key_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(PreviousOf(**second).empty());
  // A key that would leave the folder through path elements is refused by Open.
  EXPECT_FALSE(Journal::Open(folder_, "../../etc/passwd"));
}

TEST_F(JournalTest, SweepRemovesOldJournalsAndOnlyThePartialFilesTheyName) {
  const std::string media = testing::FreshTestDir("journal-media").string();
  const std::string partial = media + "/.tandrel-0123456789abcdef.download";
  const std::string other = media + "/clip.mov";
  WriteAll(partial, "x");
  WriteAll(other, "y");
  LeaveJournal({"{\"partial\":\"" + partial + "\"}", "{\"partial\":\"" + other + "\"}"});
  const auto now = std::chrono::system_clock::now();

  // The journal is younger than the default week, so it is kept.
  EXPECT_EQ(SweepJournals(folder_, now), 0);  // written just now
  {
    auto held = Journal::Open(folder_, key_);
    ASSERT_TRUE(held);
    // Eight days is past the default week, but the held lock keeps the journal.
    EXPECT_EQ(SweepJournals(folder_, now + std::chrono::hours(24 * 8)), 0);  // in use
  }
  EXPECT_EQ(SweepJournals(folder_, now + std::chrono::hours(24 * 8)), 1);
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  EXPECT_NE(::access(partial.c_str(), F_OK), 0);
  // Only a hidden partial-download name is deleted, even when a record names another file.
  EXPECT_EQ(::access(other.c_str(), F_OK), 0);  // not a partial download's name
  std::filesystem::remove_all(media);
}

TEST_F(JournalTest, AnUnwritableJournalCostsOnlyTheResume) {
  auto j = Journal::Open(folder_, key_);
  ASSERT_TRUE(j);
  // A directory where the new file goes makes the start fail, also for root.
  ASSERT_EQ(::mkdir((path() + ".new").c_str(), 0700), 0);
  EXPECT_FALSE((*j)->Start({}, {R"({"a":1})"}));
  EXPECT_NE((*j)->Failed(), "");
  (*j)->Append(R"({"b":2})");  // ignored, no crash
  EXPECT_EQ(ReadAll(path()).find(R"({"b":2})"), std::string::npos);
}

// Records {"k":<key>,"v":<value>}: a later run needs the latest of each key.
std::vector<std::string> LatestPerKey(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  for (const auto& r : records) {
    const std::string key = r.substr(0, r.find(','));
    if (auto it = at.find(key); it != at.end()) {
      out[it->second] = r;
    } else {
      at[key] = out.size();
      out.push_back(r);
    }
  }
  return out;
}

// The latest record of each key, whatever order the keys come in.
std::vector<std::string> LatestSorted(const std::vector<std::string>& records) {
  // A compaction keeps the live lines in file order, which can differ from LatestPerKey's
  // first-seen order, so both sides are sorted before they are compared.
  auto latest = LatestPerKey(records);
  std::sort(latest.begin(), latest.end());
  return latest;
}

std::string Record(int key, int value) {
  return "{\"k\":" + std::to_string(key) + ",\"v\":" + std::to_string(value) + "}";
}

// A fold that gathers the records and hands them to `live` at the end: the places of the
// records it keeps.
class GatheringFold : public Journal::Fold {
 public:
  using Keep = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
  explicit GatheringFold(Keep live) : live_(std::move(live)) {}
  // Keeps every text and place; test journals are small enough for this.
  void Add(std::string_view record, Journal::Place at) override {
    records_.emplace_back(record);
    places_.push_back(at);
  }
  std::vector<Journal::Place> Live() override {
    std::vector<Journal::Place> out;
    for (const auto& kept : live_(records_)) {
      // Searches from the end, so a text that occurs twice maps to its latest place; rend() - it -
      // 1 turns the reverse iterator back into an index.
      const auto it = std::find(records_.rbegin(), records_.rend(), kept);
      out.push_back(places_[static_cast<size_t>(records_.rend() - it - 1)]);
    }
    return out;
  }

 private:
  Keep live_;
  std::vector<std::string> records_;
  std::vector<Journal::Place> places_;
};

class CompactionTest : public JournalTest {
 protected:
  // A small floor in bytes, so a few thousand short records trigger several compactions.
  static constexpr int64_t kFloor = 2000;
  std::vector<std::string> appended_;

  std::unique_ptr<Journal> Started(GatheringFold::Keep live = LatestPerKey) {
    auto j = Journal::Open(folder_, key_);
    EXPECT_TRUE(j);
    EXPECT_TRUE((*j)->Start({}));
    (*j)->CompactWith([live] { return std::make_unique<GatheringFold>(live); }, kFloor);
    return std::move(*j);
  }
  // Appends `n` records over 5 keys.
  void AppendSome(Journal& j, int n) {
    for (int i = 0; i < n; ++i) {
      // The value is the running count, so every record text is unique while the key cycles
      // through 0 to 4.
      appended_.push_back(Record(i % 5, static_cast<int>(appended_.size())));
      j.Append(appended_.back());
    }
  }
  std::vector<std::string> Reopened(const std::string& folder) {
    auto j = Journal::Open(folder, key_);
    EXPECT_TRUE(j);
    EXPECT_EQ((*j)->Distrust(), "");
    return PreviousOf(**j);
  }
};

TEST_F(CompactionTest, KeepsWhatALaterRunNeedsAndTheFileStaysSmall) {
  auto j = Started();
  AppendSome(*j, 2000);  // some 40 KB, of which 5 records live
  // Compaction runs on its own task, so the test polls until one has replaced the file.
  ASSERT_TRUE(testing::Eventually([&] { return j->Compactions() > 0; }));
  AppendSome(*j, 1);
  j.reset();  // waits for a compaction under way
  const auto size = static_cast<int64_t>(ReadAll(path()).size());
  // The latest rewrite holds only 5 live records, and the file is compacted again once it is past
  // the floor and twice that size, so it stays near the floor.
  EXPECT_LE(size, kFloor + 100);
  const auto previous = Reopened(folder_);
  EXPECT_LT(previous.size(), appended_.size());
  EXPECT_EQ(LatestSorted(previous), LatestSorted(appended_));
  // A finished compaction leaves no temporary file behind.
  EXPECT_EQ(::access((path() + ".new").c_str(), F_OK), -1);
}

TEST_F(CompactionTest, AKillBeforeTheRenameLeavesTheOldJournalWhole) {
  std::mutex mu;
  std::condition_variable cv;
  bool folding = false, release = false;
  // This fold blocks inside Live until released, which holds the compaction before its rename.
  auto j = Started([&](const std::vector<std::string>& records) {
    std::unique_lock lock(mu);
    folding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return LatestPerKey(records);
  });
  AppendSome(*j, 200);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return folding; });
  }
  // Appends go on while the compaction runs.
  AppendSome(*j, 10);
  // The folder as a kill at this point would leave it, with a new file cut short beside it.
  const std::string killed = testing::FreshTestDir("journal-killed").string();
  // A copy of the folder mid-compaction: the old journal whole, with a `.new` cut at 100 bytes
  // beside it.
  WriteAll(killed + "/" + key_ + ".journal", ReadAll(path()));
  WriteAll(killed + "/" + key_ + ".journal.new", ReadAll(path()).substr(0, 100));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // A later run reads only `<key>.journal`, so every record appended so far comes back in order,
  // and the torn `.new` is ignored.
  EXPECT_EQ(Reopened(killed), appended_);
  std::filesystem::remove_all(killed);

  // The destructor waits for the released compaction, which also carries over the appends made
  // while it ran.
  j.reset();
  EXPECT_EQ(LatestSorted(Reopened(folder_)), LatestSorted(appended_));
}

TEST_F(CompactionTest, ARewriteThatCannotBeWrittenKeepsTheJournalGoing) {
  auto j = Started();
  // Every compaction now fails to create its file, but appending goes on.
  ASSERT_EQ(::mkdir((path() + ".new").c_str(), 0700), 0);
  AppendSome(*j, 400);
  // A failed rewrite is not a write error of the journal, so Failed stays empty.
  EXPECT_EQ(j->Failed(), "");
  j.reset();
  // With no rewrite done, all 400 records remain in their order.
  EXPECT_EQ(Reopened(folder_), appended_);
}

}  // namespace
}  // namespace tandrel::resume
