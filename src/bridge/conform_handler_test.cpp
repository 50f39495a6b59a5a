/*
 * Tests OnConformDownload against a fake service whose folder tree holds only the folder itself
 * and whose searches all come back empty, so every named file is missing. The fixture builds real
 * download and upload managers, records the download manager's progress items and collects the
 * text of each "message" event the handler sends. Each test writes edit lists into a fresh
 * directory and runs the handler with a payload pointing at them. It then waits for notices, or
 * for the job to leave the manager, before reading the job's failed items and the log files under
 * "dest".
 */
#include "bridge/conform_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/logger/log_manager.h"
#include "protocol/names.h"
#include "testing/fake_client.h"
#include "testing/test_dir.h"
#include "testing/transfer_job.h"

namespace tandrel::bridge {
namespace {

namespace fs = std::filesystem;

// The service of a folder "F" whose tree holds only itself; every search finds nothing.
class EmptyFolderClient : public testing::FakeClientBase {
 public:
  // Every GET answers with the folder record. An endpoint containing "/tree" gets that record
  // wrapped as the tree's only entry, so the tree holds no media and each name goes to a search.
  client::Reply Get(const ContextPtr&, const std::string& e,
                    const client::ResultTarget& t) override {
    std::string body = R"({"id":"F","name":"Cut","type":"folder","project_id":"P"})";
    if (e.find("/tree") != std::string::npos) body = "{\"0\":[" + body + "]}";
    return testing::Answer(body, t);
  }
  client::Reply Post(const ContextPtr&, const std::string&, const client::Params&,
                     const client::ResultTarget& t) override {
    // Counted so tests can check how many names were sent to the service; the empty array means
    // the search found nothing.
    ++searches;
    return testing::Answer("[]", t);
  }

  std::atomic<int> searches{0};
};

class ConformHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::FreshTestDir("conform");
    transfer::ManagerOptions o;
    o.triggerPeriod = Duration::zero();
    download = transfer::NewManager(1, transfer::TransferType::Download, o);
    // Every progress item of the download jobs is recorded here, and FailedItems reads them back.
    download->SetProgressConsumer(consumer);
    upload = transfer::NewManager(1, transfer::TransferType::Upload, o);
    deps.engine =
        NewEngineControl(EngineParts{.client = client,
                                     .download = download,
                                     .upload = upload,
                                     .transferTiming = transfer::testing::QuickRetryTiming()});
    // Only "message" events are kept, as their "message" text. Waiters in AwaitNotices are woken
    // on each one, because the conform task sends from its own thread.
    deps.send = [this](std::string type, json::Encodable data) {
      if (type != protocol::kMessage) return;
      std::lock_guard lock(mu);
      notices.push_back(nlohmann::json::parse(json::Encode(data))["message"].get<std::string>());
      noticed.notify_all();
    };
  }
  void TearDown() override { fs::remove_all(dir); }

  void run(const std::string& data) { OnConformDownload(deps, json::RawJson{data}); }
  std::string list(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
  std::string payload(const std::string& id, const std::string& listPath,
                      const std::string& more = "") {
    // `more` is spliced in before the closing brace, so it must begin with a comma.
    return R"({"jobId":")" + id + R"(","destination":")" + (dir / "dest").string() +
           R"(","listPath":")" + listPath + R"(","folderAssetId":"F")" + more + "}";
  }
  std::string LogText() {
    std::string text;
    // Reads every file under "dest", where these payloads put the job logs, so a test need not
    // know the timestamped log name.
    for (const auto& e : fs::directory_iterator(dir / "dest")) {
      std::ifstream in(e.path());
      text += std::string{std::istreambuf_iterator<char>(in), {}};
    }
    return text;
  }
  std::vector<std::string> NoticesSoFar() {
    std::lock_guard lock(mu);
    return notices;
  }
  // The notices once there are `n` (the conform task sends its own).
  std::vector<std::string> AwaitNotices(size_t n) {
    std::unique_lock lock(mu);
    // Gives up after ten seconds and returns what has arrived, so a missing notice fails the
    // test's own checks instead of hanging it.
    noticed.wait_for(lock, std::chrono::seconds(10), [&] { return notices.size() >= n; });
    return notices;
  }

  fs::path dir;
  std::shared_ptr<EmptyFolderClient> client = std::make_shared<EmptyFolderClient>();
  std::shared_ptr<transfer::Manager> download, upload;
  ConformDeps deps;
  std::shared_ptr<transfer::testing::RecordingConsumer> consumer =
      std::make_shared<transfer::testing::RecordingConsumer>();
  std::mutex mu;
  std::condition_variable noticed;
  std::vector<std::string> notices;  // guarded by mu
};

TEST_F(ConformHandlerTest, RefusalsMakeNoJobAndCloseTheLog) {
  upload->CreateJob(
      Context::Background(), "up", [](const ContextPtr& ctx, const std::string& id) {
        return transfer::testing::NewPlainJob(ctx, id, transfer::TransferType::Upload);
      });
  const std::string edl = list("cut.edl", "* FROM CLIP NAME: a.mov\n");
  // In order: a body that is not an object fails decoding, and a body without jobId fails before
  // any log exists. "up" names the running upload job. An unsupported extension and a malformed
  // XML list fail after the log is open. A missing destination is refused with the log in
  // logFolderPath. Only the last three reach a log.
  struct Case {
    std::string id, data, notice;
    bool logged;  // the job log holds the notice
  } cases[] = {
      {"", "5", "Internal Error. ", false},
      {"", R"({"destination":"/tmp","listPath":")" + edl + "\"}",
       "Internal Error. No ID provided when initializing the logger\n", false},
      {"up", payload("up", edl), "Job up is an upload job and can not download", false},
      {"txt", payload("txt", list("cut.txt", "")), "txt extension. File is unsupported", true},
      {"xml", payload("xml", list("cut.xml", "<xmeml>")), "XML syntax error at offset", true},
      {"nodest",
       R"({"jobId":"nodest","logFolderPath":")" + (dir / "dest").string() + R"(","listPath":")" +
           edl + "\"}",
       "Please set a `TargetFolderPath`", true},
  };
  size_t sent = 0;
  // Each case sends exactly one notice, so the nth run waits for the nth notice; the count check
  // after the loop confirms no case sent a second.
  for (const auto& c : cases) {
    run(c.data);
    auto got = AwaitNotices(++sent);
    ASSERT_FALSE(got.empty()) << c.data;
    EXPECT_TRUE(got.back().starts_with(c.notice)) << got.back();
    // A case with an ID must leave no download job registered under it.
    if (!c.id.empty()) {
      EXPECT_FALSE(download->GetJobByID(c.id)) << c.id;
      // Closed, or, for the upload job's ID, never opened.
      EXPECT_EQ(logger::GetLogFilePath(logger::WithID(c.id)), "") << c.id;
    }
    if (c.logged) {
      EXPECT_NE(LogText().find(got.back()), std::string::npos) << LogText();
    }
  }
  EXPECT_EQ(NoticesSoFar().size(), std::size(cases));
}

// The failed items of a finished job: (asset ID, path), in the order they were reported.
std::vector<std::pair<std::string, std::string>> FailedItems(
    transfer::testing::RecordingConsumer& consumer, const std::string& jobID) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& item : consumer.Items()) {
    // Only this job's items in the Error state count, since the consumer also holds items of jobs
    // run earlier in the same test.
    if (item.JobID == jobID && item.State == transfer::State::Error) {
      failed.emplace_back(item.AssetID, item.Path);
    }
  }
  return failed;
}

void AwaitJobGone(transfer::Manager& manager, const std::string& jobID) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to ten seconds, because the conform task ends the job on its own
  // thread after the handler has returned.
  while (manager.GetJobByID(jobID) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(manager.GetJobByID(jobID));
}

TEST_F(ConformHandlerTest, NamesPastTheSearchCapAreFailedItemsUnsearched) {
  // With a cap of 2 and four names, a.mov and b.mov are searched and missing (failed-0, failed-1).
  // c.mov and d.mov are unsearched (failed-2, failed-3), numbered on after the missing ones.
  deps.maxSearchNames = 2;
  run(payload("cap", list("cap.edl", "* FROM CLIP NAME: a.mov\n* FROM CLIP NAME: b.mov\n"
                                     "* FROM CLIP NAME: c.mov\n* FROM CLIP NAME: d.mov\n")));
  AwaitJobGone(*download, "cap");
  // The service was asked for the first two names only; every name is an item of the job.
  EXPECT_EQ(client->searches.load(), 2);
  EXPECT_EQ(FailedItems(*consumer, "cap"),
            (std::vector<std::pair<std::string, std::string>>{
                {"failed-0", "a.mov"}, {"failed-1", "b.mov"}, {"failed-2", "c.mov"},
                {"failed-3", "d.mov"}}));
  const std::string log = LogText();
  EXPECT_NE(log.find("The edit list names 4 files; the first 2 are searched"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] Not searched: the edit list names more than 2 files"),
            std::string::npos)
      << log;
  // These outcomes reach the host only as failed items and log lines, never as notices.
  EXPECT_TRUE(NoticesSoFar().empty());
}

TEST_F(ConformHandlerTest, ListsThatDownloadNothingEndTheirJob) {
  // The list has a title line and no clip names.
  run(payload("empty", list("empty.edl", "TITLE: NOTHING\r\n")));
  // Ended before the handler returns, and the log says why.
  EXPECT_FALSE(download->GetJobByID("empty"));
  EXPECT_NE(
      LogText().find("Found no filename(s) to download in " + (dir / "empty.edl").string() + "\n"),
      std::string::npos);

  // Two names whose searches both come back empty give two failed items, and a log that says
  // nothing is downloaded.
  run(payload("none", list("none.edl", "* FROM CLIP NAME: a.mov\n* FROM CLIP NAME: b.mov\n")));
  AwaitJobGone(*download, "none");
  EXPECT_EQ(FailedItems(*consumer, "none"), (std::vector<std::pair<std::string, std::string>>{{"failed-0", "a.mov"},
                                                                      {"failed-1", "b.mov"}}));
  const std::string log = LogText();
  EXPECT_NE(log.find("---- Nothing to download ----"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not find the file on Tandrel"), std::string::npos) << log;
  EXPECT_TRUE(NoticesSoFar().empty());
}

}  // namespace
}  // namespace tandrel::bridge
