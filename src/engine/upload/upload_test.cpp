// Upload jobs through the real upload manager, part transfers and API client against the
// emulator: assets created in tree order with the exact create-asset bodies, every byte
// assembled at the service, and the refusals of the entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/format.h"
#include "engine/client/api_client.h"
#include "engine/logger/log_manager.h"
#include "engine/realtime/socket_link.h"
#include "engine/transfer/manager.h"
#include "testing/eventually.h"
#include "testing/transfer_job.h"
#include "engine/upload/entry.h"
#include "engine/upload/job.h"
#include "testing/emulator_control.h"
#include "testing/test_dir.h"

namespace tandrel::upload {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tandrel::testing::Eventually;

// Before each test there is a fresh emulator state with credentials and a new project whose root
// asset is the upload target. There is also an empty local folder and an upload manager with a
// realtime link. settings_ describes a job "job" uploading into that root.
class UploadTest : public ::testing::Test {
 protected:
  // The emulator control is made once per suite and shared by every test through the static
  // member.
  static void SetUpTestSuite() { control_ = std::make_unique<testing::EmulatorControl>(); }

  void SetUp() override {
    control_->UseForApi();
    control_->ResetWithCredentials();
    client_ = client::NewTandrelClient(control_->env(), {});
    root_ = control_->Call("POST", "/projects", {{"name", "p"}})["root_asset_id"];
    dir_ = testing::FreshTestDir("upload");
    transfer::ManagerOptions o;
    // A short trigger period lets the manager schedule parts within milliseconds.
    o.triggerPeriod = 5ms;
    o.env = control_->env();
    realtime::SocketLinkOptions link;
    link.env = control_->env();
    o.realtime = realtime::NewSocketLink(std::move(link));
    // The entry point needs an upload-type manager; RefusalsOfTheEntryPoint passes a download
    // manager and expects a refusal.
    manager_ = transfer::NewManager(8, transfer::TransferType::Upload, std::move(o));
    // The factor 0.02 turns the 10 s status-check period into 200 ms, recreateAfter from 400 s
    // into 8 s, and the 2 s create retry wait into 40 ms, capped at 1.2 s. cleanupDeadline stays
    // at 30 s.
    UploadTiming t = DefaultUploadTiming()->Scaled(0.02);
    settings_.JobID = "job";
    settings_.JobName = "name";
    settings_.FolderAssetID = root_;
    settings_.Client = client_;
    settings_.Manager = manager_;
    // The job log lives in the test folder, so TearDown's remove_all deletes it with the files.
    settings_.LogFolderPath = dir_.string();
    settings_.LogFileName = "job.log";
    settings_.IncludeHiddenFiles = true;
    settings_.Timing = transfer::testing::QuickRetryTiming();
    settings_.UploadWaits = std::make_shared<const UploadTiming>(t);
  }
  void TearDown() override {
    // The manager is released first, then the job's log is closed, and only after both is the
    // folder holding the log removed.
    manager_.reset();
    logger::Close("job");
    fs::remove_all(dir_);
  }

  // This writes `content` to dir_/rel, creating missing parent folders, and returns the full path.
  // Empty content gives an empty file.
  std::string file(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
    return (dir_ / rel).string();
  }

  static std::unique_ptr<testing::EmulatorControl> control_;
  client::ClientPtr client_;
  std::string root_;
  fs::path dir_;
  std::shared_ptr<transfer::Manager> manager_;
  Settings settings_;
};
std::unique_ptr<testing::EmulatorControl> UploadTest::control_;

TEST_F(UploadTest, AssetsAreCreatedInTreeOrderWithTheServiceBodies) {
  file("A/a1.txt", "one");
  file("A/a5/b1.txt", "");
  file("A/a9.txt", "two");
  std::string binary(1000, '\0');
  // Each byte is i*7+3 wrapped into a char. The content is not text, and the test expects the type
  // application/octet-stream for it.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 3);
  const std::string f1 = file("f1.mov", binary);
  // The walk of A yields A, a1.txt, a5, b1.txt and a9.txt in byte order. With f1.mov that makes
  // the six creations asserted below.
  auto started = Paths(Context::Background(), {(dir_ / "A").string(), f1}, settings_);
  ASSERT_FALSE(started.Err) << started.Err->Message();
  EXPECT_EQ(started.LogPath, (dir_ / "job.log").string());
  auto job = std::dynamic_pointer_cast<Job>(manager_->GetJobByID("job"));
  ASSERT_TRUE(job);
  ASSERT_TRUE(Eventually([&] { return job->IsCanceled(); }));  // ended: complete

  std::vector<std::string> names;
  std::map<std::string, json> bodies;
  // Only POSTs to /children are creations. Other requests to that path are skipped.
  for (const json& r : control_->Requests("/children")) {
    if (r["method"] != "POST") continue;
    names.push_back(r["body"]["name"]);
    bodies[r["body"]["name"]] = r["body"];
  }
  // A folder's contents only after the folder. Creations run several at once and a file is
  // created when its first part is scheduled, so a created folder's children may come before a
  // top-level file: only the parent order is promised.
  ASSERT_EQ(names.size(), 6u);
  // The names are compared as sets because creations run concurrently and their overall order is
  // not fixed.
  EXPECT_EQ((std::set<std::string>(names.begin(), names.end())),
            (std::set<std::string>{"A", "f1.mov", "a1.txt", "a5", "a9.txt", "b1.txt"}));
  // `at` returns an iterator into names, so EXPECT_LT on two results compares their positions in
  // request order.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  for (const char* child : {"a1.txt", "a5", "a9.txt"}) EXPECT_LT(at("A"), at(child)) << child;
  EXPECT_LT(at("a5"), at("b1.txt"));
  EXPECT_EQ(bodies["A"], (json{{"checksums", json::object()}, {"name", "A"}, {"type", "folder"}}));
  EXPECT_EQ(bodies["f1.mov"], (json{{"checksums", json::object()},
                                    {"filesize", 1000},
                                    {"filetype", "application/octet-stream"},
                                    {"name", "f1.mov"},
                                    {"type", "file"}}));
  // An empty file sends no size.
  EXPECT_FALSE(bodies["b1.txt"].contains("filesize"));
  EXPECT_EQ(bodies["a1.txt"]["filetype"], "text/plain");

  std::ifstream log(started.LogPath);
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // The four files are a1.txt, b1.txt, a9.txt and f1.mov; the count is read at the log's first
  // "Verified: " entry.
  EXPECT_EQ(text.find("Verified: 4"), text.find("Verified: ")) << text;
  // The two folders are A and a5.
  EXPECT_NE(text.find("Folders: 2 created | 2 total"), std::string::npos) << text;
}

TEST_F(UploadTest, AnUploadNeverCompletedGetsANewAssetAfterTheTimeOut) {
  // The status check then runs every 10 ms and looks at a file 10 ms after its parts completed.
  UploadTiming t = DefaultUploadTiming()->Scaled(0.001);  // re-creation after 0.4 s
  settings_.UploadWaits = std::make_shared<const UploadTiming>(t);
  // While the emulator never assembles, the status check finds no completed upload. Once
  // recreateAfter has passed, the file is retried with a new asset, which is a second create.
  control_->Settings({{"assembly_mode", "never"}});
  const std::string src = file("clip.mov", "twelve bytes");
  ASSERT_FALSE(Paths(Context::Background(), {src}, settings_).Err);
  auto job = std::dynamic_pointer_cast<Job>(manager_->GetJobByID("job"));
  ASSERT_TRUE(job);
  auto creates = [&] { return control_->Requests("/children").size(); };
  // Two creates show that re-creation happened. Assembly is then restored so the new asset
  // completes and the job ends.
  ASSERT_TRUE(Eventually([&] { return creates() >= 2; }));
  control_->Settings({{"assembly_mode", "normal"}});
  ASSERT_TRUE(Eventually([&] { return job->IsCanceled(); }));
  // The first asset was deleted; the last one holds the file.
  auto deletes = control_->Requests("/v2/batch/assets");
  int deleted = 0;
  // Only DELETEs to the batch endpoint are counted; these remove the abandoned asset.
  for (const json& r : deletes) deleted += r["method"] == "DELETE";
  EXPECT_GE(deleted, 1);
  std::ifstream log(dir_ / "job.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find(PadRight("Retrying upload", 24) + " | ID: "), std::string::npos) << text;
  EXPECT_NE(text.find("Verified: 1"), std::string::npos) << text;
}

TEST_F(UploadTest, ACreateThatKeepsFailingGivesUpAfterItsAttemptsAndTheJobEnds) {
  // This starts from the fixture's scaled waits (40 ms doubling, capped at 1.2 s) and lowers only
  // the attempt count.
  UploadTiming t = *settings_.UploadWaits;
  t.createAttempts = 3;
  settings_.UploadWaits = std::make_shared<const UploadTiming>(t);
  // The fault answers POSTs to /children with 503, and the test expects that for all three
  // attempts.
  control_->Fault({{"target", "api"}, {"action", "status"}, {"status", 503}, {"count", -1},
                   {"method", "POST"}, {"path", "/children"}});
  const std::string src = file("clip.mov", "twelve bytes");
  ASSERT_FALSE(Paths(Context::Background(), {src}, settings_).Err);
  auto job = std::dynamic_pointer_cast<Job>(manager_->GetJobByID("job"));
  ASSERT_TRUE(job);
  ASSERT_TRUE(Eventually([&] { return job->IsCanceled(); }));
  // One create per attempt; after each 503 (the service may have acted) the folder is listed to
  // find what it made.
  std::vector<std::string> methods;
  for (const auto& r : control_->Requests("/children")) methods.push_back(r["method"]);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "POST"), 3) << "one request per attempt";
  // One listing of the folder follows each of the three 503 answers.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "GET"), 3);
  std::ifstream log(dir_ / "job.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[ERROR] Failed to create database entry for file: 'clip.mov'. Gave up "
                      "after 3 attempts: [503] /v2/assets/"),
            std::string::npos)
      << text;
}

TEST_F(UploadTest, RefusalsOfTheEntryPoint) {
  const std::string present = file("clip.mov", "bytes");
  // This manager is built for downloads and is used to check that the entry point refuses it.
  auto other = transfer::NewManager(1, transfer::TransferType::Download);
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::vector<std::string> paths;
    std::string error;
    bool logged = false;  // refused after its job log was opened: the log is named
  };
  // Each case starts from the valid fixture settings and changes one setting or the paths. Only
  // "only missing paths" is refused after its log was opened, so it alone expects a LogPath.
  const Case cases[] = {
      {"no job ID", [](Settings& s) { s.JobID.clear(); }, {present}, "`JobID` is missing"},
      {"no folder", [](Settings& s) { s.FolderAssetID.clear(); }, {present},
       "Please set the `FolderID` of the target asset"},
      {"no client", [](Settings& s) { s.Client = nullptr; }, {present},
       "Please set a http `Client`"},
      {"download manager", [&](Settings& s) { s.Manager = other; }, {present},
       "An upload manager is required to be set and to be configured for uploads"},
      {"no paths", [](Settings&) {}, {}, "Nothing to upload"},
      {"only missing paths", [](Settings& s) { s.JobID = "missing"; },
       {(dir_ / "gone").string(), (dir_ / "gone2").string()}, "Nothing to upload", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are copied per case so that one case's change never carries into the next.
    Settings s = settings_;
    c.change(s);
    auto result = Paths(Context::Background(), c.paths, s);
    ASSERT_TRUE(result.Err);
    EXPECT_EQ(result.Err->Message(), c.error);
    EXPECT_EQ(result.LogPath, c.logged ? (dir_ / "job.log").string() : "");
  }
  // No refused call may reach the service's creation endpoint.
  EXPECT_TRUE(control_->Requests("/children").empty());
}

}  // namespace
}  // namespace tandrel::upload
