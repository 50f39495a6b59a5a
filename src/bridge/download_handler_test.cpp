/*
 * Checks the job and log naming helpers on decoded payloads. It then runs OnDownloadAssets against
 * real managers with a recording send function, to check what reaches the host for each refusal
 * and whether a log file is left in the temporary directory.
 */
#include "bridge/download_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "engine/logger/log_manager.h"
#include "testing/transfer_job.h"

namespace tandrel::bridge {
namespace {

namespace fs = std::filesystem;

// Decodes through the same JsonFields the handler uses, so a null member and a missing one both
// leave the optionals empty.
DownloadAssets decoded(const std::string& text) {
  DownloadAssets p;
  EXPECT_TRUE(json::Decode(text, p)) << text;
  return p;
}

TEST(DownloadJobName, FromNameRecordsOrIDs) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"jobName":"Mine","assets":[{"name":"a.mov"}]})", "Mine"},
      {R"({"assets":[]})", "Download Batch"},
      {R"({"assets":[{"name":"Interview.mov"}]})", "Interview.mov"},
      {R"({"assets":[{"name":"a"},{"name":"b"}],"assetIds":["x"]})", "Download Batch"},
      {R"({"assetIds":["x"]})", "Download"},
      {R"({"assetIds":["x","y"]})", "Download Batch"},
      {R"({"assets":null,"assetIds":null})", "Download"},
      {R"({})", "Download"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CreateDownloadJobName(decoded(c.payload)), c.want) << c.payload;
}

TEST(DownloadLogFilename, NameWithoutExtensionCleanedAndLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ was set to UTC above so that the local-time formatting matches the instant built with
  // timegm.
  std::tm tm{};
  tm.tm_year = 2022 - 1900;
  tm.tm_mon = 9;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  EXPECT_EQ(CreateLogFilename("Interview.mov", t), "Interview 2022-Oct-5 14-03-09.log");
  // Only the last extension is removed; the slash and colon become dashes.
  EXPECT_EQ(CreateLogFilename("a/b:c.d.mov", t), "a-b-c.d 2022-Oct-5 14-03-09.log");
  EXPECT_EQ(CreateLogFilename("", t), "Untitled 2022-Oct-5 14-03-09.log");
}

class DownloadHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps concurrent test runs from sharing one directory.
    dir = fs::temp_directory_path() / ("tandrel-dlh-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    transfer::ManagerOptions o;
    o.triggerPeriod = Duration::zero();
    download = transfer::NewManager(1, transfer::TransferType::Download, o);
    upload = transfer::NewManager(1, transfer::TransferType::Upload, o);
    deps.engine = NewEngineControl(EngineParts{.download = download, .upload = upload});
    deps.send = [this](std::string type, json::Encodable data) {
      sent.push_back(type + " " + json::Encode(data));
    };
  }
  void TearDown() override {
    // Closes any logger registered under "up" before the directory is removed.
    logger::Close("up");
    fs::remove_all(dir);
  }
  void run(const std::string& data) { OnDownloadAssets(deps, json::RawJson{data}); }

  fs::path dir;
  std::shared_ptr<transfer::Manager> download, upload;
  DownloadDeps deps;
  std::vector<std::string> sent;
};

TEST_F(DownloadHandlerTest, RefusalsBeforeTheJob) {
  // A numeric jobId fails decoding, and a payload without jobId decodes but fails before any log.
  // Both give a notice and no "r" answer.
  run(R"({"responseEvent":"r","data":{"jobId":5}})");
  run(R"({"responseEvent":"r","data":{"destination":"/tmp"}})");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with(
      R"(message {"type":"error","title":"Download failed","message":"Internal Error. )"))
      << sent[0];
  EXPECT_EQ(
      sent[1],
      R"(message {"type":"error","title":"Download failed","message":"Internal Error. No ID provided when initializing the logger\n"})");
}

TEST_F(DownloadHandlerTest, AnUploadJobIDIsRefusedWithoutTouchingItsLog) {
  upload->CreateJob(
      Context::Background(), "up", [](const ContextPtr& ctx, const std::string& id) {
        return transfer::testing::NewPlainJob(ctx, id, transfer::TransferType::Upload);
      });
  run(R"({"responseEvent":"r","data":{"jobId":"up","destination":")" + dir.string() + R"("}})");
  ASSERT_EQ(sent.size(), 2u);
  // The error encodes as {}, and no logPath member is written, since the refusal comes before any
  // log is opened.
  EXPECT_EQ(sent[0], R"(r {"error":{},"paths":null})");
  EXPECT_EQ(
      sent[1],
      R"(message {"type":"error","title":"Download failed","message":"Job up is an upload job and can not download"})");
  // The refusal created no log file in the destination.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DownloadHandlerTest, RefusedSettingsAnswerWithTheErrorAndCloseTheLog) {
  // No destination: the log goes to the log folder; the planner refuses the settings.
  run(R"({"responseEvent":"r","data":{"jobId":"nodest","jobName":"x","logFolderPath":")" +
      dir.string() + R"(","assetIds":[]}})");
  ASSERT_EQ(sent.size(), 2u);
  // The answer names the log the refusal went to.
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(dir)) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  // Here the answer carries logPath, because the planner opened the log before refusing the
  // settings.
  EXPECT_EQ(sent[0], R"(r {"error":{},"paths":null,"logPath":)" +
                         json::Encode(logs[0].string()) + "}");
  EXPECT_EQ(
      sent[1],
      R"(message {"type":"error","title":"Download failed","message":"Please set a `TargetFolderPath`"})");
  EXPECT_EQ(logger::GetLogFilePath(logger::WithID("nodest")), "");  // closed and forgotten
  std::ifstream in(logs[0]);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("Please set a `TargetFolderPath`"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandrel::bridge
