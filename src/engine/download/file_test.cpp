// The download file without a network: how files are cut into parts, what part reports do to a
// file's size and state, URL renewal of parts that expired together, verification, what a
// resumed file takes from an earlier run, and a file whose part finishes while it is being added.
#include "engine/download/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/task.h"
#include "engine/download/job.h"
#include "engine/download/local_path.h"
#include "engine/fileutils/fileutils.h"
#include "engine/transfer/statistic.h"
#include "testing/eventually.h"
#include "testing/read_file.h"
#include "testing/test_dir.h"

namespace tandrel::download {
namespace {

namespace fs = std::filesystem;
using transfer::ByteRange;
using transfer::PartProgress;
using transfer::State;

constexpr int64_t MiB = 1024 * 1024;

std::vector<ByteRange> RangesOf(int64_t size) {
  PartLayout l = PartLayoutFor(size, false);
  std::vector<ByteRange> out;
  for (int64_t i = 0; i < l.Count; ++i) out.push_back(CalculatePartByteRange(size, l.PartSize, i));
  return out;
}

TEST(PartLayoutTest, PartsCoverTheFileExactly) {
  struct Case {
    int64_t size;
    int64_t count, partSize;
    ByteRange first, last;
  } cases[] = {
      {50 * MiB, 3, 20 * MiB, {0, 20 * MiB}, {40 * MiB, 10 * MiB}},
      {20 * MiB, 1, 20 * MiB, {0, 20 * MiB}, {0, 20 * MiB}},
      {20 * MiB + 1, 2, 20 * MiB, {0, 20 * MiB}, {20 * MiB, 1}},
      {1, 1, 20 * MiB, {0, 1}, {0, 1}},
      // More than 1000 parts of 20 MiB: 1000 larger parts, the last one shorter.
      {20971520001, 1000, 20971521, {0, 20971521}, {999 * 20971521LL, 20970522}},
      {1000LL * 20 * MiB, 1000, 20 * MiB, {0, 20 * MiB}, {999 * 20 * MiB, 20 * MiB}},
      // Unknown or empty: the whole object, without a range.
      {0, 1, 20 * MiB, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    PartLayout l = PartLayoutFor(c.size, false);
    EXPECT_EQ(l.Count, c.count) << c.size;
    EXPECT_EQ(l.PartSize, c.partSize) << c.size;
    auto ranges = RangesOf(c.size);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), c.first) << c.size;
    EXPECT_EQ(ranges.back(), c.last) << c.size;
    // Contiguous and complete.
    int64_t next = 0;
    for (const auto& r : ranges) {
      EXPECT_EQ(r.Offset, next) << c.size;
      next += r.Length;
    }
    EXPECT_EQ(next, c.size) << c.size;
  }
  EXPECT_EQ(PartLayoutFor(50 * MiB, true).Count, 1);
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tandrel::testing::FreshTestDir("dlfile");
    job = NewJob(Context::Background(), "job", nullptr);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file that has joined the job (so its parts are live), with its parts made.
  std::shared_ptr<File> joined(FileSource src, const std::string& name = "f.bin") {
    if (src.URL.empty()) src.URL = "https://storage.invalid/o?X-Amz-Signature=s";
    if (src.AssetID.empty()) src.AssetID = "a1";
    auto f = NewFile(src, (dir / name).string(), job->ID);
    EXPECT_TRUE(f);
    EXPECT_TRUE(job->AddItem(*f));
    parts = (*f)->InitParts();
    return *f;
  }
  PartProgress report(int64_t index, State state, int64_t bytes, int64_t total, int64_t fileTotal) {
    auto& p = *parts[static_cast<size_t>(index)];
    return transfer::NewPartProgress(p, bytes, total, fileTotal, std::nullopt, state);
  }

  fs::path dir;
  std::shared_ptr<Job> job;
  std::vector<std::shared_ptr<transfer::FilePart>> parts;
};

TEST_F(DownloadFileTest, NoURLFailsWithTheSelectionsReason) {
  auto f = NewFile({.AssetID = "a", .URLError = "no proxy"}, (dir / "x").string(), "job");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "❗️ no proxy");
}

TEST_F(DownloadFileTest, OriginalsCarryTheHashProxiesDoNot) {
  auto original = joined({.Resolution = "original", .Size = 5, .Checksum = "abc"}, "o");
  auto unnamed = joined({.AssetID = "a2", .Resolution = "", .Size = 5, .Checksum = "abc"}, "u");
  auto proxy = joined(
      {.AssetID = "a3", .Resolution = "h264_720", .Size = 5, .Checksum = "abc", .IsVideo = true},
      "p");
  EXPECT_EQ(original->XXHash(), "abc");
  EXPECT_EQ(unnamed->XXHash(), "abc");
  EXPECT_EQ(proxy->XXHash(), "");
  EXPECT_EQ(proxy->Name(), "p");
  EXPECT_EQ(proxy->AssetID(), "a3");
}

TEST_F(DownloadFileTest, WatermarkedVideoIsOneUnvalidatedWholeObjectThatGrows) {
  auto f = joined({.Size = 50 * MiB, .IsVideo = true, .IsSessionWatermarked = true});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Range, (ByteRange{0, 0}));
  EXPECT_TRUE(parts[0]->SkipDownloadValidation);
  f->HandleProgress(report(0, State::Started, 0, 70 * MiB, 0));
  EXPECT_EQ(f->Size(), 50 * MiB);  // the announced total does not apply
  f->HandleProgress(report(0, State::Downloading, 60 * MiB, 0, 0));
  EXPECT_EQ(f->Size(), 60 * MiB);
  // An image carrying the flag is not watermarked.
  auto image = joined({.AssetID = "img", .Size = 50 * MiB, .IsSessionWatermarked = true}, "i");
  EXPECT_FALSE(image->IsWatermarked());
  EXPECT_EQ(parts.size(), 3u);
}

TEST_F(DownloadFileTest, StartedReportCorrectsSizeOnlyWithAKnownDifferentTotal) {
  auto f = joined({.Size = 3 * MiB});
  f->HandleProgress(report(0, State::Started, 0, 3 * MiB, 0));
  EXPECT_EQ(f->Size(), 3 * MiB);
  f->HandleProgress(report(0, State::Started, 0, 3 * MiB, 4 * MiB));
  EXPECT_EQ(f->Size(), 4 * MiB);
}

TEST_F(DownloadFileTest, LastFinishedPartCompletesTheFileOnce) {
  auto f = joined({.Size = 41 * MiB});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(f->HandleProgress(report(0, State::Complete, 20 * MiB, 20 * MiB, 41 * MiB)));
  EXPECT_FALSE(f->HandleProgress(report(2, State::Complete, MiB, MiB, 41 * MiB)));
  EXPECT_NE(f->GetState(), State::Complete);
  EXPECT_TRUE(f->HandleProgress(report(1, State::Complete, 20 * MiB, 20 * MiB, 41 * MiB)));
  EXPECT_EQ(f->GetState(), State::Complete);
  EXPECT_EQ(f->Progress().Bytes, 41 * MiB);
  EXPECT_FALSE(f->HandleProgress(report(1, State::Complete, 20 * MiB, 20 * MiB, 41 * MiB)));
}

TEST_F(DownloadFileTest, PartsThatExpiredTogetherShareOneRenewal) {
  int calls = 0;
  auto f = joined({.URL = "https://s/old?sig=1",
                   .Size = 41 * MiB,
                   .Renew = [&](const ContextPtr& ctx, const auto&) -> Result<std::string> {
                     EXPECT_TRUE(ctx);
                     return "https://s/new?sig=" + std::to_string(++calls);
                   }});
  for (auto& p : parts) p->HasExpiredURL = true;
  for (auto& p : parts) {
    ASSERT_TRUE(f->RenewPartURL(*p, nullptr));
    EXPECT_EQ(p->URL, "https://s/new?sig=1");
    EXPECT_FALSE(p->HasExpiredURL);
  }
  EXPECT_EQ(calls, 1);
  // The renewed URL expiring later makes a second request.
  parts[0]->HasExpiredURL = true;
  ASSERT_TRUE(f->RenewPartURL(*parts[0], nullptr));
  EXPECT_EQ(parts[0]->URL, "https://s/new?sig=2");
  EXPECT_EQ(f->URL(), "https://s/new?sig=2");
}

TEST_F(DownloadFileTest, FailedRenewalChangesNothing) {
  auto f = joined({.URL = "https://s/old",
                   .Size = 1,
                   .Renew = [](const ContextPtr&, const auto&) -> Result<std::string> {
                     return Fail("[404] Not Found | /v2/assets/a1");
                   }});
  auto r = f->RenewPartURL(*parts[0], nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "[404] Not Found | /v2/assets/a1");
  EXPECT_EQ(parts[0]->URL, "https://s/old");
  EXPECT_EQ(f->URL(), "https://s/old");
}

TEST_F(DownloadFileTest, VerifyComparesSizeThenHash) {
  std::ofstream(dir / "f.bin", std::ios::binary) << "hello";
  const std::string good = fileutils::XXHash(dir / "f.bin").value();
  struct Case {
    FileSource src;
    std::string wantChecksum, wantError;
    State wantState;
  } cases[] = {
      {{.Resolution = "original", .Size = 5, .Checksum = good}, good, "", State::Verified},
      {{.Resolution = "original", .Size = 5, .Checksum = "0000000000000000"},
       "",
       "The downloaded file xxHash checksum mismatches: " + good + " | Expected: 0000000000000000",
       State::Pending},
      {{.Resolution = "original", .Size = 6, .Checksum = good},
       "",
       "The downloaded file size mismatches: 5 | Expected: 6",
       State::Pending},
      {{.Resolution = "h264_720", .Size = 5, .Checksum = "x", .IsVideo = true},
       "",
       "",
       State::Pending},  // a proxy: size only, never verified
      {{.Size = 99, .Checksum = "x", .IsVideo = true, .IsSessionWatermarked = true},
       "",
       "",
       State::Pending},  // watermarked: not verified at all
  };
  int n = 0;
  for (auto& c : cases) {
    c.src.AssetID = "v" + std::to_string(n++);
    c.src.URL = "https://s/o";
    auto f = std::make_shared<File>(c.src, c.src.Size, (dir / "f.bin").string(), "job");
    auto got = f->verify();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.wantChecksum);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
    EXPECT_EQ(f->GetState(), c.wantState) << n;
  }
}

// A resumed file fetches only the ranges an earlier run did not write, keeps the partial file's
// bytes for the first attempt only, and counts the reused bytes apart.
TEST_F(DownloadFileTest, ReusedRangesAreNotFetchedOnTheFirstAttemptOnly) {
  const fs::path temp = dir / ".tandrel-0123456789abcdef.download";
  std::ofstream(temp, std::ios::binary) << "earlier bytes";
  auto f = std::make_shared<File>(FileSource{.AssetID = "a1", .URL = "https://s/o"}, 41 * MiB,
                                  (dir / "f.bin").string(), job->ID);
  f->UseTemporaryFile(temp.string(), false);
  // The second range does not match a part exactly (the layout changed): it is fetched.
  f->ReuseParts({{0, 20 * MiB}, {20 * MiB, 10 * MiB}, {40 * MiB, MiB}});
  ASSERT_TRUE(job->AddItem(f));
  parts = f->InitParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Range, (ByteRange{20 * MiB, 20 * MiB}));
  EXPECT_EQ(fs::file_size(temp), 13u);  // not emptied
  EXPECT_EQ(f->ReusedBytes(), 21 * MiB);
  EXPECT_EQ(f->Progress().Bytes, 21 * MiB);
  EXPECT_FALSE(f->IsPartsComplete());
  EXPECT_TRUE(f->HandleProgress(report(0, State::Complete, 20 * MiB, 20 * MiB, 41 * MiB)));

  // Another attempt of the whole file (the hash check failed): every byte again, from empty.
  f->Reset();
  EXPECT_EQ(f->InitParts().size(), 3u);
  EXPECT_EQ(fs::file_size(temp), 0u);
  EXPECT_EQ(f->ReusedBytes(), 0);

  // Every range written: nothing to fetch, and the file waits for its check.
  auto whole = std::make_shared<File>(FileSource{.AssetID = "a2", .URL = "https://s/o"}, 21 * MiB,
                                      (dir / "g.bin").string(), job->ID);
  whole->UseTemporaryFile(temp.string(), false);
  whole->ReuseParts({{0, 20 * MiB}, {20 * MiB, MiB}});
  ASSERT_TRUE(job->AddItem(whole));
  EXPECT_TRUE(whole->InitParts().empty());
  EXPECT_TRUE(whole->IsPartsComplete());
}

TEST_F(DownloadFileTest, WrittenRangeOnlyForAFinishedPartOfSeveral) {
  auto f = joined({.Size = 41 * MiB});
  EXPECT_EQ(f->WrittenRange(report(1, State::Complete, 20 * MiB, 20 * MiB, 41 * MiB)),
            (ByteRange{20 * MiB, 20 * MiB}));
  EXPECT_EQ(f->WrittenRange(report(2, State::Complete, MiB, MiB, 41 * MiB)),
            (ByteRange{40 * MiB, MiB}));
  // Fewer bytes than the range (the size changed under the part) prove nothing.
  EXPECT_FALSE(f->WrittenRange(report(2, State::Complete, 100, 100, 41 * MiB)));
  PartProgress foreign = report(1, State::Complete, 20 * MiB, 20 * MiB, 41 * MiB);
  foreign.ID = "other@1";
  EXPECT_FALSE(f->WrittenRange(foreign));
  auto single = joined({.AssetID = "s", .Size = MiB}, "s.bin");
  EXPECT_FALSE(single->WrittenRange(report(0, State::Complete, MiB, MiB, MiB)));
}

TEST_F(DownloadFileTest, AlreadyHereIsDoneWithItsWholeSizeReused) {
  auto original = joined({.Resolution = "original", .Size = 7, .Checksum = "abc"}, "o");
  original->MarkAlreadyHere();
  EXPECT_EQ(original->GetState(), State::Verified);
  EXPECT_EQ(original->Progress().Bytes, 7);
  EXPECT_EQ(original->ReusedBytes(), 7);
  auto proxy = joined({.AssetID = "p", .Resolution = "h264_720", .Size = 9, .IsVideo = true}, "p");
  proxy->MarkAlreadyHere();
  EXPECT_EQ(proxy->GetState(), State::Complete);
}

// A file whose only part is fetched, verified and given its final name while the planner is still
// adding it (a fast small file on a loaded machine) is verified once: it stays verified and the
// job's last record counts it so, never as a file that starts over.
TEST_F(DownloadFileTest, AFileFinishedWhileBeingAddedIsVerifiedOnce) {
  const std::string bytes(3000, 'x');
  const fs::path scratch = dir / "scratch";
  std::ofstream(scratch, std::ios::binary) << bytes;
  auto hash = fileutils::XXHash(scratch);
  ASSERT_TRUE(hash);
  auto temp = CreateTemporaryFile(dir.string());
  ASSERT_TRUE(temp);
  auto file = std::make_shared<File>(
      FileSource{.AssetID = "a1", .URL = "https://s/o", .Resolution = "original",
                 .Checksum = *hash},
      3000, (dir / "f.bin").string(), job->ID);
  file->UseTemporaryFile(*temp, false);

  // The part's transfer runs as soon as it is queued, before the planner goes on.
  bool transferred = false;
  job->SetOnPartsQueued([&] {
    if (std::exchange(transferred, true)) return;
    auto part = job->NextFilePart();
    ASSERT_TRUE(part);
    std::ofstream(part->Path, std::ios::binary | std::ios::trunc) << bytes;
    job->UpdateProgress(transfer::NewPartProgress(*part, 0, 3000, 3000, std::nullopt,
                                                  State::Started));
    job->UpdateProgress(transfer::NewPartProgress(*part, 3000, 3000, 3000, std::nullopt,
                                                  State::Complete));
    ASSERT_TRUE(tandrel::testing::Eventually([&] { return file->GetState() == State::Verified; }));
  });
  ASSERT_TRUE(AddFile(*job, file));
  // Every task started meanwhile (a second verification among them) has ended.
  ASSERT_TRUE(tandrel::testing::Eventually([] {
    auto s = GetTaskPoolStats();
    return s.queued == 0 && s.idle == s.threads;
  }));

  EXPECT_EQ(file->GetState(), State::Verified);
  EXPECT_EQ(file->Progress().Bytes, 3000);
  EXPECT_EQ(file->Failures(), 0);
  job->EndFileFetching();
  ASSERT_TRUE(tandrel::testing::Eventually([&] { return job->IsComplete(); }));
  auto [done, stat] = transfer::GetStatistics(job->Items(), transfer::TransferType::Download);
  EXPECT_EQ(stat.Verified, 1);
  EXPECT_EQ(stat.Pending, 0);
  EXPECT_EQ(done, 3000);
  EXPECT_EQ(tandrel::testing::ReadWholeFile(dir / "f.bin"), bytes);
}

}  // namespace
}  // namespace tandrel::download
