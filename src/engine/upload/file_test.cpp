// Upload files: the part layout from the service's upload URLs, the checksum time-outs, the
// extension, and verification (by hash, by size, once only, a file changed meanwhile).
#include "engine/upload/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "engine/fileutils/fileutils.h"
#include "testing/transfer_job.h"
#include "engine/upload/mime.h"
#include "engine/upload/walk.h"
#include "testing/test_dir.h"

namespace tandrel::upload {
namespace {

using namespace std::chrono_literals;
using transfer::ByteRange;
using transfer::State;
constexpr int64_t MiB = 1024 * 1024;

TEST(UploadPartRangesTest, TileTheFileOrFail) {
  struct Case {
    int64_t size;
    size_t urls;
    std::vector<ByteRange> want;  // empty: refused
  };
  const Case cases[] = {
      {20000000, 3, {{0, 6666667}, {6666667, 6666667}, {13333334, 6666666}}},
      {12 * MiB, 2, {{0, 6 * MiB}, {6 * MiB, 6 * MiB}}},
      {3 * MiB, 1, {{0, 3 * MiB}}},  // one URL: the whole file, whatever its size
      {0, 1, {{0, 0}}},              // an empty file: one part of length 0
      {10 * MiB, 2, {{0, 5 * MiB}, {5 * MiB, 5 * MiB}}},
      {10 * MiB - 2, 2, {}},  // the even share is below 5 MiB: parts would overlap
      {4 * MiB, 3, {}},
      {0, 2, {}},
      {5 * MiB, 0, {}},  // no URLs: the file could never finish
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << c.urls << " URLs");
    auto got = UploadPartRanges(c.size, c.urls);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ChecksumTimeoutTest, GrowsWithTheSize) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 5},          {1, 6},          {100000000, 9},          {400000000, 21},
      {400000001, 9},  {1000000000, 13}, {10LL * 1024 * MiB, 87},
  };
  for (auto [size, seconds] : cases) EXPECT_EQ(ChecksumTimeoutSeconds(size), seconds) << size;
}

TEST(PathExtensionTest, LastElementOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/media/archive.tar.gz", ".gz"}, {"C:\\media.final\\clip", ""}, {"/media.final/clip", ""},
      {"/media/take.", "."},            {"/media/.hidden", ".hidden"}, {"clip.MOV", ".MOV"},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(PathExtension(path), ext) << path;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::FreshTestDir("upload-verify");
    path_ = (dir_ / "clip.mov").string();
    std::ofstream(path_) << "twelve bytes";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `mimeType` empty: detected when asked.
  std::shared_ptr<File> file(std::string mimeType = "video/quicktime") {
    auto st = StatPath(path_, true);
    return std::make_shared<File>("id", "job", path_, st->Info, std::move(mimeType));
  }
  static api::Asset record(std::string hash, int64_t size = 12) {
    api::Asset a;
    a.ID = "asset";
    a.Filesize = size;
    a.Checksums.XXHash = std::move(hash);
    return a;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(VerifyTest, OutcomesByHashAndSize) {
  struct Case {
    const char* name;
    std::string serviceHash;
    int64_t serviceSize;
    bool computeLocal;  // else the local hash failed
    bool force;
    bool verifies;  // TryVerify acts at all
    bool fails;
    State state;
    std::string checksum;
  };
  const std::string hash = *fileutils::XXHash(path_);
  const Case cases[] = {
      {"equal hashes", hash, 12, true, false, true, false, State::Verified, hash},
      {"different hashes", "0000000000000000", 12, true, false, true, true, State::Complete, ""},
      {"no service hash yet", "", 12, true, false, false, false, State::Complete, ""},
      {"forced, by size", "", 12, true, true, true, false, State::Complete, ""},
      {"forced, other size", "", 13, true, true, true, true, State::Complete, ""},
      {"local hash failed, size decides", "feedfacefeedface", 12, false, false, true, false,
       State::Complete, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = file();
    f->SetAsset(record(c.serviceHash, c.serviceSize));
    f->SetState(State::Complete);
    if (c.computeLocal) {
      f->SetLocalHashForTesting(hash, std::nullopt);
    } else {
      f->SetLocalHashForTesting("", Error("read failed"));
    }
    auto v = f->TryVerify(c.force);
    ASSERT_EQ(v.has_value(), c.verifies);
    if (!v) continue;
    EXPECT_EQ(v->Err.has_value(), c.fails) << (v->Err ? v->Err->Message() : "");
    EXPECT_FALSE(v->Changed);
    EXPECT_EQ(f->GetState(), c.state);
    if (!c.fails) {
      EXPECT_EQ(v->Checksum, c.checksum);
    }
    // Once per upload, forced or not.
    EXPECT_FALSE(f->TryVerify(true).has_value());
  }
}

TEST_F(VerifyTest, MismatchTextsNameTheServiceValueFirst) {
  auto f = file();
  f->SetAsset(record("aaaaaaaaaaaaaaaa"));
  f->SetLocalHashForTesting("bbbbbbbbbbbbbbbb", std::nullopt);
  EXPECT_EQ(f->TryVerify(false)->Err->Message(),
            "The uploaded file xxHash checksum mismatches: aaaaaaaaaaaaaaaa | Expected: "
            "bbbbbbbbbbbbbbbb");
  auto g = file();
  g->SetAsset(record("", 99));
  EXPECT_EQ(g->TryVerify(true)->Err->Message(),
            "The uploaded file size mismatches: 99 | Expected: 12");
}

TEST_F(VerifyTest, AFileChangedSinceItWasListedIsNeverVerified) {
  auto f = file();
  std::ofstream(path_, std::ios::app) << "!";
  f->SetAsset(record("whatever"));
  f->SetLocalHashForTesting("whatever", std::nullopt);
  auto v = f->TryVerify(false);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Changed);
  ASSERT_TRUE(v->Err.has_value());
  EXPECT_NE(f->GetState(), State::Verified);
}

// What may take a listed file's place at its path before it is read: each is refused at open,
// without blocking, with a reason that says what happened.
TEST_F(VerifyTest, AFileSwappedAfterTheWalkIsNeverRead) {
  const std::string other = (dir_ / "key.pem").string();
  std::ofstream(other) << "PRIVATE KEY!";  // twelve bytes, like the listed file
  struct Case {
    const char* name;
    std::function<void()> swap;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to another file of equal size and time",
       [&] {
         std::filesystem::remove(path_);
         std::filesystem::create_symlink(other, path_);
       },
       "replaced by a symbolic link"},
      {"a FIFO", [&] {
         std::filesystem::remove(path_);
         ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
       },
       "no longer a regular file"},
      {"another regular file renamed over it", [&] {
         const std::string tmp = (dir_ / "tmp").string();
         std::filesystem::copy_file(other, tmp);
         std::filesystem::rename(tmp, path_);
       },
       "replaced by another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::ofstream(path_) << "twelve bytes";
    auto f = file("");
    // Equal modification times: only the identity tells the files apart.
    std::filesystem::last_write_time(other, std::filesystem::last_write_time(path_));
    c.swap();
    auto fd = f->Open();
    ASSERT_FALSE(fd.has_value());
    EXPECT_NE(fd.error().Message().find(c.reason), std::string::npos) << fd.error().Message();
    EXPECT_FALSE(f->DetectContentType().has_value());
    f->SetContext(Context::Background(), transfer::DefaultTiming());
    EXPECT_FALSE(f->CalculateChecksum().has_value());
    EXPECT_EQ(f->XXHash(), "");
    // However the service answers, the file is not verified.
    f->SetAsset(record(*fileutils::XXHash(other)));
    f->SetState(State::Complete);
    auto v = f->TryVerify(true);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Changed);
    EXPECT_NE(f->GetState(), State::Verified);
    std::filesystem::remove(path_);
  }
}

// The change check says what changed, and a file whose time alone moved is judged by its content.
TEST_F(VerifyTest, ATouchedFileIsJudgedByItsContent) {
  const std::string hash = *fileutils::XXHash(path_);
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string serviceHash;
    const char* failure;  // nullptr: verified
  };
  auto touch = [&] {
    std::filesystem::last_write_time(path_, std::filesystem::last_write_time(path_) + seconds(5));
  };
  const Case cases[] = {
      {"untouched", [] {}, hash, nullptr},
      {"touched, same bytes", touch, hash, nullptr},
      {"rewritten with other bytes of the same size",
       [&] {
         std::ofstream(path_) << "TWELVE BYTES";
         touch();  // the clock of file times may not have moved since the file was made
       },
       hash, "modification time and content"},
      {"grown", [&] { std::ofstream(path_, std::ios::app) << "!"; }, hash, "size (12 bytes"},
      {"touched, no service hash: the upload's own hash decides", touch, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_) << "twelve bytes";
    auto f = file();
    c.change();
    f->SetAsset(record(c.serviceHash));
    f->SetLocalHashForTesting(hash, std::nullopt);
    f->SetState(State::Complete);
    auto v = f->TryVerify(true);
    ASSERT_TRUE(v.has_value());
    if (!c.failure) {
      EXPECT_FALSE(v->Err.has_value()) << v->Err->Message();
      EXPECT_EQ(f->GetState(), c.serviceHash.empty() ? State::Complete : State::Verified);
      continue;
    }
    ASSERT_TRUE(v->Err.has_value());
    EXPECT_TRUE(v->Changed);
    EXPECT_NE(v->Err->Message().find(c.failure), std::string::npos) << v->Err->Message();
    EXPECT_NE(f->GetState(), State::Verified);
  }
}

// Every reader of a file shares one descriptor while any holds it; a later reader opens again.
TEST_F(VerifyTest, ReadersShareOneDescriptor) {
  auto f = file();
  auto a = f->Open();
  auto b = f->Open();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get());
  auto part = f->NewPart("url", {0, 12}, 0);
  auto c = part->Source->Open();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->get(), a->get());
  const int fd = (*a)->get();
  a->reset();
  b->reset();
  c->reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its last user
  EXPECT_TRUE(f->Open().has_value());
}

// A link the host named itself is followed, to the file it named then; inside a walk a link is
// never listed, so any link met later is a swap.
TEST_F(VerifyTest, ALinkTheHostNamedIsReadThroughItsTarget) {
  const std::string link = (dir_ / "named.mov").string();
  std::filesystem::create_symlink(path_, link);
  auto st = StatPath(link, true);
  ASSERT_TRUE(st.has_value());
  auto f = std::make_shared<File>("id", "job", link, st->Info);
  EXPECT_TRUE(f->Open().has_value());
  // Pointed elsewhere, it names another file.
  std::filesystem::remove(link);
  const std::string other = (dir_ / "other.mov").string();
  std::ofstream(other) << "twelve bytes";
  std::filesystem::create_symlink(other, link);
  EXPECT_FALSE(f->Open().has_value());
}

TEST_F(VerifyTest, ARealtimeRecordBeforeTheLastPartLeavesTheStateAlone) {
  auto f = file();
  f->SetState(State::Uploading);
  api::Asset done = record(*fileutils::XXHash(path_));
  done.UploadCompletedAt = std::chrono::system_clock::now();
  f->TakeRealtimeRecord(done);
  // The hash waits for the parts; the file is not taken for complete meanwhile.
  EXPECT_EQ(f->GetState(), State::Uploading);
  EXPECT_EQ(f->Asset()->Checksums.XXHash, done.Checksums.XXHash);

  auto g = file();
  g->SetState(State::PartsComplete);
  g->TakeRealtimeRecord(done);
  EXPECT_EQ(g->GetState(), State::Complete);
  EXPECT_TRUE(g->IsUploadConfirmed());
}

TEST_F(VerifyTest, ProgressIsPacedByTheInterval) {
  auto clock = std::make_shared<transfer::testing::ManualClock>();
  auto f = file();
  f->SetContext(Context::Background(), transfer::testing::FastTiming(clock));
  EXPECT_FALSE(f->CanSendUploadProgress(1s));  // opens the first window
  clock->Advance(1s);
  EXPECT_FALSE(f->CanSendUploadProgress(1s));
  clock->Advance(1ms);
  EXPECT_TRUE(f->CanSendUploadProgress(1s));
  f->SetLastSentProgress(f->timing()->Now());
  clock->Advance(500ms);
  EXPECT_FALSE(f->CanSendUploadProgress(1s));
}

TEST_F(VerifyTest, ResetForRetryStartsAfresh) {
  auto f = file();
  f->SetAsset(record("", 12));
  api::Asset done = record("");
  done.UploadCompletedAt = std::chrono::system_clock::now();
  f->UpdateUploadStatus(done);
  EXPECT_TRUE(f->IsUploadConfirmed());
  EXPECT_EQ(f->GetState(), State::Complete);
  ASSERT_TRUE(f->TryVerify(true).has_value());
  f->ResetForRetry();
  EXPECT_FALSE(f->Asset().has_value());
  EXPECT_EQ(f->AssetID(), "");
  EXPECT_FALSE(f->IsVerificationComplete());
  EXPECT_FALSE(f->IsUploadConfirmed());
  EXPECT_EQ(f->GetState(), State::Pending);
}

// The type comes from the file's start alone, read through its descriptor.
TEST(MimeTest, SniffsTheStartOfTheFile) {
  auto dir = testing::FreshTestDir("upload-mime");
  const auto png = dir / "a.png";
  {
    std::ofstream out(png, std::ios::binary);
    out.write("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  }
  const int fd = ::open(png.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DetectMimeTypeOf(fd, png.string()).value_or(""), "image/png");
  ::close(fd);
  EXPECT_FALSE(DetectMimeTypeOf(-1, "nothing").has_value());
  EXPECT_EQ(DetectMimeType(std::span<const char>()), "application/x-empty");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tandrel::upload
