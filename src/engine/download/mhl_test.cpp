// ASC MHL records: the C4 ID, a generation appended to a tree's chain and read back, an earlier
// record read as hostile input, and a job's recorder choosing each file's action and writing
// only what ended well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/download/mhl_c4.h"
#include "engine/download/mhl_history.h"
#include "engine/download/mhl_recorder.h"
#include "engine/download/mhl_writer.h"
#include "engine/fileutils/fileutils.h"
#include "engine/logger/log_manager.h"
#include "engine/transfer/job.h"
#include "testing/read_file.h"
#include "testing/test_dir.h"
#include "testing/transfer_job.h"

namespace tandrel::download::mhl {
namespace {

namespace fs = std::filesystem;
using transfer::State;

// Parent folders are created first, and an existing file is overwritten.
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string Read(const fs::path& p) { return tandrel::testing::ReadWholeFile(p); }

// A fixed time makes generation file names and every date in the XML predictable.
const SystemTime kTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                         std::chrono::hours{9} + std::chrono::minutes{15};

// Uses the same hostname and tool version as the recorder fixture's options.
CreatorInfo Creator() { return {kTime, "edit-bay-3", "1.2.3"}; }

// Every entry has size 5 and uses kTime as both its modification and its hash date.
HashEntry Entry(std::string path, std::string hash, Action a = Action::kOriginal) {
  return {std::move(path), 5, kTime, std::move(hash), a, kTime};
}

// The ID of no bytes must equal one fixed value. The other checks require a 90-character ID for
// one byte and different IDs for different bytes.
TEST(MhlC4, IdOfNoBytesIsTheStandardsCheckValue) {
  EXPECT_EQ(C4ID(""),
            "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5o"
            "QstpDuni4Hirj75GEmTc1sFT");
  EXPECT_EQ(C4ID("a").size(), 90u);
  EXPECT_NE(C4ID("a"), C4ID("b"));
}

TEST(MhlWriter, AppendsGenerationsToTheChainAndReadsThemBack) {
  const fs::path root = testing::FreshTestDir("mhl") / "A002R2EC";
  fs::create_directories(root);
  // Names that XML must escape come back byte for byte.
  const std::string odd = "Clips/a&b <c> \"d\" 'e'.mov";
  // Both generations share one creation time, so their names differ only by number.
  auto first = AppendGeneration(
      root, Creator(), {Entry(odd, "0ea03b369a463d9d"), Entry("x.wav", "1111111111111111")});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "0001_A002R2EC_2026-12-16_091500Z.mhl");
  auto second = AppendGeneration(root, Creator(), {Entry("x.wav", "2222222222222222")});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "0002_A002R2EC_2026-12-16_091500Z.mhl");

  auto h = ReadHistory(root);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(h->Chain.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h->Chain[i].Sequence, i + 1);
    // Each chain entry's C4 must equal the C4 of the generation file's bytes as they are on disk.
    EXPECT_EQ(h->Chain[i].C4, C4ID(Read(root / "ascmhl" / h->Chain[i].Path)));
  }
  EXPECT_EQ(h->Xxh64.at(odd), "0ea03b369a463d9d");
  EXPECT_EQ(h->Xxh64.at("x.wav"), "2222222222222222");  // the later generation counts
  EXPECT_TRUE(h->Notes.empty());
  // LastNumber follows the chain's highest sequence number.
  EXPECT_EQ(h->LastNumber, 2);
  // Nothing but the two generations and the chain is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "ascmhl"), fs::directory_iterator()), 3);

  // A root name too long for a file name is cut so that the name fits.
  const std::string name = GenerationFileName(12345, std::string(300, 'n'), kTime);
  EXPECT_EQ(name.size(), fileutils::kMaxNameBytes);
  EXPECT_TRUE(name.starts_with("12345_nnn"));
  EXPECT_TRUE(name.ends_with("_2026-12-16_091500Z.mhl"));
  fs::remove_all(root.parent_path());
}

TEST(MhlHistory, EarlierRecordsAreReadAsHostileInput) {
  // Only "ok/c.mov" is a plain relative path. The other four leave the root, are absolute, hold
  // "." or use a backslash, and must all be dropped. The upper-case hash is expected back in lower
  // case.
  const std::string goodGeneration = GenerationXml(
      Creator(), {Entry("ok/c.mov", "00000000000000AA"), Entry("../up.mov", "1"),
                  Entry("/etc/passwd", "2"), Entry("a/./b", "3"), Entry("a\\b", "4")});
  // A chain of one entry with sequence number 1.
  auto chainOf = [](const std::string& path, const std::string& c4) {
    return ChainXml({{1, path, c4}});
  };
  // readable tells whether ReadHistory succeeds. hashes is the map it must return, and notes is
  // how many generations it must report left out.
  struct Case {
    const char* name;
    std::function<void(const fs::path& mhl)> setup;
    bool readable;
    std::unordered_map<std::string, std::string> hashes;
    size_t notes;
  };
  const std::vector<Case> cases = {
      {"no record", [](const fs::path&) {}, true, {}, 0},
      {"paths leaving the root are ignored",
       [&](const fs::path& mhl) {
         Write(mhl / "g.mhl", goodGeneration);
         Write(mhl / kChainName, chainOf("g.mhl", C4ID(goodGeneration)));
       },
       true,
       {{"ok/c.mov", "00000000000000aa"}},
       0},
      {"a generation that does not match its C4 ID is ignored",
       [&](const fs::path& mhl) {
         Write(mhl / "g.mhl", goodGeneration);
         Write(mhl / kChainName, chainOf("g.mhl", C4ID("something else")));
       },
       true,
       {},
       1},
      {"a generation outside the folder is ignored",
       [&](const fs::path& mhl) {
         // The chain names a file one level up. That generation is left out with a note, and the
         // chain stays readable.
         Write(mhl.parent_path() / "g.mhl", goodGeneration);
         Write(mhl / kChainName, chainOf("../g.mhl", C4ID(goodGeneration)));
       },
       true,
       {},
       1},
      {"a generation behind a link is ignored",
       [&](const fs::path& mhl) {
         Write(mhl.parent_path() / "real.mhl", goodGeneration);
         fs::create_directories(mhl);
         // The generation's name is a link to a file outside the folder, so opening it without
         // following links fails.
         fs::create_symlink(mhl.parent_path() / "real.mhl", mhl / "g.mhl");
         Write(mhl / kChainName, chainOf("g.mhl", C4ID(goodGeneration)));
       },
       true,
       {},
       1},
      {"entities are not expanded",
       [&](const fs::path& mhl) {
         // The chain holds a DTD with nested entities. Because nothing is expanded, the chain is
         // still readable but its one generation is left out with a note.
         Write(mhl / kChainName,
               "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
               "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><ascmhldirectory><hashlist sequencenr=\"1\">"
               "<path>&b;</path><c4>c4x</c4></hashlist></ascmhldirectory>");
       },
       true,
       {},
       1},
      {"a chain that is not XML",
       [](const fs::path& mhl) { Write(mhl / kChainName, "<ascmhldirectory><hashlist>"); },
       false,
       {},
       0},
      {"a chain without sequence numbers",
       [](const fs::path& mhl) {
         // A hashlist without sequencenr makes the whole chain an error, not a note.
         Write(mhl / kChainName,
               "<ascmhldirectory><hashlist><path>g.mhl</path><c4>c4x</c4></hashlist>"
               "</ascmhldirectory>");
       },
       false,
       {},
       0},
      {"a chain too large",
       [](const fs::path& mhl) {
         Write(mhl / kChainName, "");
         // The file is sized one byte over the limit without writing content, so the size check
         // alone must refuse it.
         fs::resize_file(mhl / kChainName, kMaxChainBytes + 1);
       },
       false,
       {},
       0},
      {"a chain behind a link",
       [&](const fs::path& mhl) {
         Write(mhl.parent_path() / "chain.xml", chainOf("g.mhl", "c4x"));
         fs::create_directories(mhl);
         // Unlike a generation behind a link, a chain behind a link makes the whole history
         // unreadable.
         fs::create_symlink(mhl.parent_path() / "chain.xml", mhl / kChainName);
       },
       false,
       {},
       0},
      {"an ascmhl that is a link to a folder",
       [&](const fs::path& mhl) {
         fs::create_directories(mhl.parent_path() / "elsewhere");
         // ascmhl itself is a link to a folder, so it is not a plain folder and reading fails.
         fs::create_directory_symlink(mhl.parent_path() / "elsewhere", mhl);
       },
       false,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, named by its index, so no setup sees another's files.
    const fs::path base = testing::FreshTestDir("mhl") / std::to_string(&c - cases.data());
    const fs::path root = base / "root";
    fs::create_directories(root);
    // The setup gets root/ascmhl; setups that write a file create the folder through Write.
    c.setup(root / "ascmhl");
    auto h = ReadHistory(root);
    ASSERT_EQ(bool(h), c.readable);
    if (!h) {
      // A record that cannot be read is never appended to.
      EXPECT_FALSE(AppendGeneration(root, Creator(), {Entry("a", "b")}));
      continue;
    }
    EXPECT_EQ(h->Xxh64, c.hashes);
    EXPECT_EQ(h->Notes.size(), c.notes);
  }
  // Removes the shared parent of every case's folder.
  fs::remove_all(testing::FreshTestDir("mhl"));
}

// A job with files at `paths` under the destination, each in `state`.
class MhlRecorderTest : public ::testing::Test {
 protected:
  // The job log is created inside dest, but it is not a job item, so it is never recorded.
  void SetUp() override {
    dest = testing::FreshTestDir("mhl-rec") / "dest";
    fs::create_directories(dest);
    auto log = logger::InitWithID("mhl-job", dest.string(), "job.log");
    ASSERT_TRUE(log);
    job = std::make_shared<transfer::Job>(Context::Background(), "mhl-job",
                                          transfer::TransferType::Download,
                                          std::make_shared<transfer::testing::PlainDriver>(), *log);
  }
  void TearDown() override {
    logger::Close("mhl-job");
    fs::remove_all(dest.parent_path());
  }

  // The bytes are written first so Record can hash and stat them. The item ID is "id-" plus the
  // relative path.
  std::shared_ptr<transfer::File> AddFile(const std::string& rel, const std::string& bytes) {
    Write(dest / rel, bytes);
    auto f =
        transfer::NewFile("id-" + rel, job->ID, fs::path(rel).filename(), dest / rel,
                          static_cast<int64_t>(bytes.size()), transfer::TransferType::Download);
    EXPECT_TRUE(job->AddItem(f));
    return f;
  }
  std::string JobLog() {
    // The log is closed before the file is read, so the lines written so far are in it.
    logger::Close("mhl-job");
    return Read(dest / "job.log");
  }

  fs::path dest;
  std::shared_ptr<transfer::Job> job;
  std::vector<std::string> notices;
  // Notice collects texts for the tests to check, and Now returns kTime so hash dates are fixed.
  RecorderOptions options{.Notice = [this](const std::string& t) { notices.push_back(t); },
                          .Now = [] { return kTime; },
                          .Hostname = "edit-bay-3",
                          .ToolVersion = "1.2.3"};
};

TEST_F(MhlRecorderTest, ActionsFollowTheEarlierRecordAndOnlyFilesThatEndedWellAreListed) {
  const std::string hashA = "00000000000000aa";
  fs::create_directories(dest / "Shots");
  // The earlier record in Shots holds a.mov and b.mov, which decide the actions those files get.
  ASSERT_TRUE(AppendGeneration(dest / "Shots", Creator(),
                               {Entry("a.mov", hashA), Entry("b.mov", "00000000000000bb")}));
  // The destination is given with a trailing "/" here and without one in the next test.
  Recorder rec(dest.string() + "/", options);
  rec.AddLooseRoot();
  rec.AddFolderRoot((dest / "Shots").string());

  auto a = AddFile("Shots/a.mov", "aaaa");
  auto b = AddFile("Shots/b.mov", "bbbb");
  auto fresh = AddFile("Shots/Day 1/new.mov", "new bytes");
  // A file the download brings into Shots/ascmhl is ignored, so it is neither listed nor counted
  // as left out.
  auto theirs = AddFile("Shots/ascmhl/0001_x.mhl", "<hashlist/>");
  // A file at the top of dest belongs only to the loose root.
  auto loose = AddFile("loose.wav", "loose");
  auto broken = AddFile("Shots/broken.mov", "half");
  auto skipped = AddFile("Shots/skipped.mov", "old");

  // The hash matches the earlier record, so the action is verified.
  EXPECT_TRUE(rec.Record(*a, a->Path(), hashA));
  // The earlier record holds "…bb", so Record fails, and its message must name that hash.
  auto mismatch = rec.Record(*b, b->Path(), "00000000000000cc");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Message().find("00000000000000bb"), std::string::npos);
  // Without the service's hash, the bytes on disk are hashed.
  EXPECT_TRUE(rec.Record(*fresh, fresh->Path(), ""));
  // Returns success although only ignored_ changes.
  EXPECT_TRUE(rec.Record(*theirs, theirs->Path(), ""));
  EXPECT_TRUE(rec.Record(*loose, loose->Path(), "0123456789abcdef"));
  // Recording succeeds; the file fails only later, in its final state.
  EXPECT_TRUE(rec.Record(*broken, broken->Path(), "00000000000000dd"));

  for (const auto& f : {a, fresh, theirs, loose}) f->SetState(State::Verified);
  // b ends failed with the mismatch error, so its failed entry is listed.
  b->SetFailed(mismatch.error());
  broken->SetFailed(Error("could not take its name"));  // recorded, then failed after all
  skipped->SetFailed(Error("skipped"));
  rec.Write(*job);

  auto shots = ReadHistory(dest / "Shots");
  ASSERT_TRUE(shots);
  // The earlier generation plus the one Write appended.
  ASSERT_EQ(shots->Chain.size(), 2u);
  const std::string gen = Read(dest / "Shots/ascmhl" / shots->Chain[1].Path);
  // "<action> <size> <xxh64>" of the entry for `path`, or "absent".
  auto action = [&](const std::string& path) -> std::string {
    const auto at = gen.find(">" + path + "</path>");
    if (at == std::string::npos) return "absent";
    auto between = [&](size_t from, const std::string& open, char close) {
      const size_t begin = from + open.size();
      return gen.substr(begin, gen.find(close, begin) - begin);
    };
    const size_t act = gen.find("action=\"", at);
    return between(act, "action=\"", '"') + " " +
           between(gen.rfind("size=\"", at), "size=\"", '"') + " " +
           between(gen.find('>', act), ">", '<');
  };
  EXPECT_EQ(action("a.mov"), "verified 4 " + hashA);
  // A failed entry carries the new hash, not the earlier one.
  EXPECT_EQ(action("b.mov"), "failed 4 00000000000000cc");
  // 9 is the byte count of "new bytes", and the hash is the one computed from disk.
  EXPECT_EQ(action("Day 1/new.mov"), "original 9 " + *fileutils::XXHash(fresh->Path()));
  // broken was recorded, but it failed for a reason other than a mismatch, so it is left out.
  EXPECT_EQ(action("broken.mov"), "absent");
  EXPECT_EQ(action("skipped.mov"), "absent");
  EXPECT_EQ(gen.find("ascmhl/0001_x.mhl"), std::string::npos);
  // loose.wav belongs to the destination's record, checked below.
  EXPECT_EQ(gen.find("loose.wav"), std::string::npos);

  // Loose files have the destination's own record.
  auto top = ReadHistory(dest);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->Chain.size(), 1u);
  // The name's root part comes from dest's last folder name.
  EXPECT_TRUE(top->Chain[0].Path.starts_with("0001_dest_"));
  EXPECT_EQ(top->Xxh64,
            (std::unordered_map<std::string, std::string>{{"loose.wav", "0123456789abcdef"}}));
  EXPECT_TRUE(notices.empty());
  const std::string log = JobLog();
  // The two left out are broken and skipped: 7 items − 1 ignored − 4 written.
  EXPECT_NE(log.find("partial: 2 of its files"), std::string::npos) << log;
  EXPECT_NE(log.find("ASC MHL record written: " + (dest / "Shots/ascmhl").string()),
            std::string::npos);
}

TEST_F(MhlRecorderTest, ARecordThatCannotBeWrittenIsANoticeAndLeavesTheDownloadAlone) {
  // Shots/ascmhl is a link, so AddFolderRoot finds the history unreadable.
  fs::create_directories(dest / "elsewhere");
  fs::create_directories(dest / "Shots");
  fs::create_directory_symlink(dest / "elsewhere", dest / "Shots/ascmhl");
  Recorder rec(dest.string(), options);
  rec.AddFolderRoot((dest / "Shots").string());
  auto a = AddFile("Shots/a.mov", "aaaa");
  // Record succeeds, and the root is only marked as touched.
  EXPECT_TRUE(rec.Record(*a, a->Path(), "00000000000000aa"));
  a->SetState(State::Verified);
  rec.Write(*job);

  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("could not be written"), std::string::npos);
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(dest / "elsewhere"));
  EXPECT_EQ(Read(dest / "Shots/a.mov"), "aaaa");
  // The same text that went to the host is also in the job log.
  EXPECT_NE(JobLog().find(notices[0]), std::string::npos);
}

}  // namespace
}  // namespace tandrel::download::mhl
