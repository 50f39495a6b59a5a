// Planning without a service: the page consumer fed with hand-made listings, the planner's
// refusals before anything is added, and the free-space rule.
#include "engine/download/traversal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/task.h"
#include "engine/download/entry.h"
#include "engine/logger/log_manager.h"
#include "testing/fake_client.h"
#include "testing/test_dir.h"
#include "testing/transfer_job.h"

namespace tandrel::download {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every request fails: the tests here never reach the service.
class NoService : public testing::FakeClientBase {
 public:
  client::Reply Delete(const ContextPtr&, const std::string&, const client::Params&,
                       const client::ResultTarget&) override {
    return Fail("offline");
  }
  client::Reply Get(const ContextPtr&, const std::string&, const client::ResultTarget&) override {
    return Fail("offline");
  }
  client::Reply Post(const ContextPtr&, const std::string&, const client::Params&,
                     const client::ResultTarget&) override {
    return Fail("offline");
  }
  const std::map<std::string, std::string>& Headers() const override { return headers_; }
  client::PageQueue PaginatedGet(const ContextPtr&, const std::string&) override {
    return closed();
  }
  client::PageQueue PaginatedPost(const ContextPtr&, const std::string&,
                                  const client::Params&) override {
    return closed();
  }

 private:
  // Returns a queue already closed, so a consumer gets no page and sees the end right away.
  static client::PageQueue closed() {
    auto q = std::make_shared<Chan<client::Page>>();
    q->Close();
    return q;
  }
  std::map<std::string, std::string> headers_{{"x-tandrel-client", "transfer/1.0.0"}};
};

// A plain uploaded video with an original URL, completed now and 10 bytes long; the name defaults
// to the ID plus ".mov".
api::Asset FileAsset(std::string id, std::string name = "") {
  api::Asset a;
  a.ID = id;
  a.Name = name.empty() ? id + ".mov" : name;
  a.Type = api::kAssetTypeFile;
  a.Filetype = "video/quicktime";
  a.Filesize = 10;
  a.Original = "https://storage.invalid/" + id;
  a.Status = "uploaded";
  a.UploadCompletedAt = std::chrono::system_clock::now();
  return a;
}

// A folder whose name is its ID and which has no size.
api::Asset FolderAsset(std::string id) {
  api::Asset a;
  a.ID = id;
  a.Name = id;
  a.Type = api::kAssetTypeFolder;
  return a;
}

class PlanningTest : public ::testing::Test {
 protected:
  // The cancel waits are cut to milliseconds so tests that cancel finish quickly.
  void SetUp() override {
    dir = tandrel::testing::FreshTestDir("plan");
    auto t = std::make_shared<transfer::Timing>();
    t->cancelPollInterval = 1ms;
    t->cancelItemsWait = 10ms;
    t->cancelSettle = 1ms;
    // Planning moves no bytes: a transfer left running at exit would race the process's end.
    transfer::ManagerOptions o;
    o.triggerPeriod = 0ns;
    o.transferFilePart = [](const std::shared_ptr<transfer::FilePart>&,
                            const httputils::BandwidthPoolPtr&, Chan<transfer::PartProgress>) {};
    // The job ID includes the test's name, so each test has its own job and log.
    settings.JobID = TestJobID();
    settings.JobName = "plan";
    settings.TargetFolderPath = dir.string();
    settings.Client = std::make_shared<NoService>();
    // The manager must be a download manager, or validate refuses the settings.
    settings.Manager = transfer::NewManager(1, transfer::TransferType::Download, o);
    settings.Timing = t;
  }
  void TearDown() override {
    // The job log is closed before its folder is removed.
    logger::Close(TestJobID());
    fs::remove_all(dir);
  }
  static std::string TestJobID() {
    return std::string("job-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::shared_ptr<Job> MakeJob() {
    // The manager creates and registers the job; the cast gives the download job type that the
    // functions under test take.
    return std::dynamic_pointer_cast<Job>(
        settings.Manager->CreateJob(Context::Background(), settings.JobID,
                                    JobMaker(settings.Client, nullptr, settings.Timing)));
  }
  std::string log() {
    // Reads the whole job log; a missing file gives an empty string.
    std::ifstream in(dir / "plan.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir;
  Settings settings;
};

// Feeds `pages` into a listing queue on a task of its own; `sent` counts the pages taken.
api::AssetQueue listing(std::vector<api::AssetsPage> pages, std::shared_ptr<std::atomic<int>> sent,
                        std::shared_ptr<WaitGroup> producerDone) {
  // The consumer may close this queue early. A failed Send then stops the producer, so `sent`
  // counts only pages handed over.
  auto q = std::make_shared<Chan<api::AssetsPage>>();
  producerDone->Add(1);
  Go([q, pages = std::move(pages), sent, producerDone] {
    for (const auto& p : pages) {
      if (!q->Send(p)) break;
      ++*sent;
    }
    // Closing ends the consumer's receive loop once every page has been taken.
    q->Close();
    // Lets a test wait for this task, showing that it did not stay blocked.
    producerDone->Done();
  });
  return q;
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> files;                       // "<folder>|<id>"
  std::vector<std::vector<std::string>> folderBatches;  // IDs per call, with their parent path
};

TEST_F(PlanningTest, PagesHandOnFilesAndSubfoldersAndSkipExcludedIDs) {
  auto job = MakeJob();
  // One excluded file and one excluded folder; neither may reach a fetch function.
  settings.ExcludeAssetIds = {"x-file", "x-folder"};
  api::Asset stack;
  stack.ID = "stack";
  // A version stack with a cover: the consumer must pass on the cover, not the stack.
  stack.Type = api::kAssetTypeVersionStack;
  stack.CoverAsset = std::make_shared<api::Asset>(FileAsset("cover"));
  // Assets, then an error page, then more assets: the error must not keep the third page from
  // being read.
  std::vector<api::AssetsPage> pages{
      {std::nullopt, {FileAsset("a"), FolderAsset("sub1"), FileAsset("x-file")}},
      {Error("[500] listing broke | /v2/assets/f/children"), {}},
      {std::nullopt, {FolderAsset("x-folder"), stack, FolderAsset("sub2")}},
  };
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto producer = std::make_shared<WaitGroup>();
  auto q = listing(pages, sent, producer);
  Recorder rec;
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);  // the folder's own count, released by the consumer
  // The fetch functions only record their calls, so no file or directory is made.
  HandleFetchedPages(
      job, q, "/dest/F", settings,
      [&](const std::shared_ptr<Job>&, const api::Asset& a, const std::string& folder,
          const api::ProxyResolution&, const ConflictResolutionType&, const WaitGroupPtr&) {
        // Locked in the same way as a fetch function that several tasks may call.
        std::lock_guard lock(rec.mu);
        rec.files.push_back(folder + "|" + a.ID);
        return std::string();
      },
      [&](const std::shared_ptr<Job>&, const std::vector<FolderAssetPath>& folders, const Settings&,
          const ConflictResolutionType&, const WaitGroupPtr&) {
        std::lock_guard lock(rec.mu);
        std::vector<std::string> ids;
        for (const auto& f : folders) ids.push_back(f.ParentPath + "|" + f.Asset.ID);
        rec.folderBatches.push_back(ids);
        return std::vector<std::string>();
      },
      wg);
  // Returns once the consumer has released the folder's count at the end of the listing.
  wg->Wait();
  producer->Wait();
  // Version stacks download their cover; subfolders go on page by page.
  EXPECT_EQ(rec.files, (std::vector<std::string>{"/dest/F|a", "/dest/F|cover"}));
  EXPECT_EQ(rec.folderBatches,
            (std::vector<std::vector<std::string>>{{"/dest/F|sub1"}, {"/dest/F|sub2"}}));
  // All three pages were taken, including the one after the error.
  EXPECT_EQ(*sent, 3);
}

TEST_F(PlanningTest, WatermarkedOriginalInAFolderCancelsTheJobAndEndsTheListing) {
  fs::create_directories(dir);
  // The log is written into the test folder so the watermark message can be read back.
  ASSERT_TRUE(logger::InitWithID(settings.JobID, dir.string(), "plan.log"));
  auto job = MakeJob();
  api::Asset marked = FileAsset("marked");
  // No original URL and a session watermark: the permission check refuses it as watermarked.
  marked.Original.clear();
  marked.IsSessionWatermarked = true;
  // The two later pages must never be taken once the job is canceled.
  std::vector<api::AssetsPage> pages{
      {std::nullopt, {FileAsset("before"), marked, FileAsset("after")}},
      {std::nullopt, {FileAsset("next-page")}},
      {std::nullopt, {FileAsset("last-page")}}};
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto producer = std::make_shared<WaitGroup>();
  auto q = listing(pages, sent, producer);
  std::vector<std::string> fetched;
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  HandleFetchedPages(
      job, q, "/dest/F", settings,
      [&](const std::shared_ptr<Job>&, const api::Asset& a, const std::string&,
          const api::ProxyResolution&, const ConflictResolutionType&, const WaitGroupPtr&) {
        fetched.push_back(a.ID);
        return std::string();
      },
      [](auto&&...) { return std::vector<std::string>(); }, wg);
  wg->Wait();
  producer->Wait();  // the listing's task ended although its pages were never taken
  // "after" is on the same page as "marked" but is never fetched, because the consumer returns at
  // the watermark.
  EXPECT_EQ(fetched, std::vector<std::string>{"before"});
  EXPECT_TRUE(job->IsCanceled());
  // Only the first page was taken; the consumer's close made the producer's next Send fail.
  EXPECT_EQ(*sent, 1);
  EXPECT_NE(log().find("Cannot download originals in folder /dest/F because they are watermarked"),
            std::string::npos)
      << log();
}

TEST_F(PlanningTest, CanceledJobStopsTheConsumerWhileTheListingWaits) {
  auto job = MakeJob();
  auto q = std::make_shared<Chan<api::AssetsPage>>();  // a listing that never delivers
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  // The cancel arrives while the consumer is blocked on Receive; the end of the job's context has
  // to release it.
  Go([job] {
    std::this_thread::sleep_for(20ms);
    job->Cancel();
  });
  // The real fetch functions, though neither is called because no page ever arrives.
  HandleFetchedPages(job, q, "/dest", settings, AddFileAsset, AddFolderAssets, wg);
  wg->Wait();
  // The consumer closes the listing on its way out.
  EXPECT_TRUE(q->Closed());
}

TEST_F(PlanningTest, FolderNamesFromTheServiceStayInsideTheDestination) {
  fs::create_directories(dir);  // the planner makes the destination before any folder
  auto job = MakeJob();
  auto wg = std::make_shared<WaitGroup>();
  std::vector<FolderAssetPath> folders;
  // A parent reference, a name with slashes and "..", and an empty name; each must give a
  // directory directly under the destination.
  for (const char* name : {"..", "a/../../b", ""}) {
    api::Asset f = FolderAsset(std::string("id-") + name);
    f.Name = name;
    folders.push_back({f, dir.string()});
  }
  // The real AddFolderAssets; the offline client's listings come back already closed, so each
  // listing task ends at once.
  auto paths = AddFolderAssets(job, folders, settings, kConflictKeepBoth, wg);
  wg->Wait();  // the listings of the offline client end at once
  ASSERT_EQ(paths.size(), 3u);
  for (const auto& p : paths) {
    EXPECT_EQ(fs::path(p).parent_path(), dir) << p;
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  // The empty name is replaced by a default name.
  EXPECT_EQ(fs::path(paths[2]).filename(), "Untitled");
}

TEST_F(PlanningTest, NotEnoughSpaceBeforePlanningRecordsEveryAssetAndAbortsTheJob) {
  settings.LogFileName = "plan.log";
  // Total 1015 and used 1000 leave 15 bytes free, against two 10-byte files totalling 20 bytes.
  settings.Usage = [](const std::string&) -> Result<DiskUsage> { return DiskUsage{1015, 1000}; };
  // Assets must refuse before adding anything, yet still log every asset.
  auto result = Assets(Context::Background(), {FileAsset("a"), FileAsset("b")}, settings);
  EXPECT_TRUE(result.Paths.empty());
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->Message(),
            "Aborting download. Not enough space available on the hard drive. Free disk space: "
            "15 B. Download size: 20 B");
  const std::string text = log();
  // The log header and a line for each asset are written even though nothing is downloaded.
  EXPECT_NE(text.find("Tandrel Transfer - 1.0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("| ID: a |"), std::string::npos) << text;
  EXPECT_NE(text.find("| ID: b |"), std::string::npos) << text;
  // No local file or placeholder was made.
  EXPECT_FALSE(fs::exists(dir / "a.mov"));
}

TEST_F(PlanningTest, ProxyDownloadsAreCheckedOnlyAfterPlanningWithTheProxySizes) {
  settings.LogFileName = "plan.log";
  // At this resolution the video is 50 bytes; its original is 1000 bytes.
  settings.Proxy = "h264_540";
  api::Asset video = FileAsset("v", "Scene 1.mov");
  video.Filesize = 1000;  // the original would not fit
  video.Downloads["h264_540"] = "https://storage.invalid/v-540";
  video.TranscodedStatuses["h264_540"].Filesize = 50;
  struct Case {
    int64_t available;
    std::string err;
  } cases[] = {
      {100, ""},
      {30,
       "Aborting download. Not enough space available on the hard drive. Free disk space: 30 B. "
       "Download size: 50 B"},
  };
  for (const auto& c : cases) {
    // Each case has its own job ID, so the second run does not find the first run's job.
    settings.JobID = TestJobID() + std::to_string(c.available);
    settings.Usage = [&](const std::string&) -> Result<DiskUsage> {
      return DiskUsage{c.available, 0};
    };
    // "Scene 1.mov" planned at h264_540 is named "Scene 1.mp4" in the destination.
    auto result = Assets(Context::Background(), {video}, settings);
    // The paths come back either way: files were added before the second check.
    EXPECT_EQ(result.Paths, std::vector<std::string>{(dir / "Scene 1.mp4").string()});
    EXPECT_EQ(result.Err ? result.Err->Message() : "", c.err);
    // Closes the case's log and removes its file so the next case starts from an empty
    // destination.
    logger::Close(settings.JobID);
    fs::remove(dir / "Scene 1.mp4");
  }
}

// An empty asset list is a completed job, not a failure.
TEST_F(PlanningTest, EmptyListCompletesTheJobWithoutPaths) {
  settings.LogFileName = "plan.log";
  auto result = Assets(Context::Background(), {}, settings);
  EXPECT_TRUE(result.Paths.empty());
  EXPECT_FALSE(result.Err);
}

TEST_F(PlanningTest, AnUploadJobOfTheSameIDIsAnError) {
  settings.LogFileName = "plan.log";
  // A job with the same ID is registered as an upload job beforehand, and Assets must refuse to
  // plan into it.
  settings.Manager->CreateJob(
      Context::Background(), settings.JobID, [](const ContextPtr& ctx, const std::string& id) {
        return transfer::testing::NewPlainJob(ctx, id, transfer::TransferType::Upload);
      });
  auto result = Assets(Context::Background(), {FileAsset("a")}, settings);
  ASSERT_TRUE(result.Err);
  EXPECT_NE(result.Err->Message().find("is not a download job"), std::string::npos);
}

// Free space is Total minus Used. A failing usage query lets the download proceed. 1,000,000 free
// shows as "1.0 MB" and 2,500,000 as "2.5 MB".
TEST(FreeSpace, Rules) {
  struct Case {
    int64_t size;
    Result<DiskUsage> usage;
    std::string want;  // "" passes
  } cases[] = {
      {100, DiskUsage{1000, 900}, ""},
      {101, DiskUsage{1000, 900},
       "Not enough space available on the hard drive. Free disk space: 100 B. Download size: "
       "101 B"},
      {-5, DiskUsage{1000, 1000}, ""},  // a negative size counts as 0
      {1 << 30, Fail("no such volume"), ""},
      {2'500'000, DiskUsage{3'000'000, 2'000'000},
       "Not enough space available on the hard drive. Free disk space: 1.0 MB. Download size: "
       "2.5 MB"},
  };
  for (const auto& c : cases) {
    // A size equal to the free space (100 of 100) passes; one byte more fails.
    auto r = HasEnoughSpaceToDownload(c.size, "/x", [&](const std::string&) { return c.usage; });
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.size;
  }
}

}  // namespace
}  // namespace tandrel::download
