// The part-transfer fixture: part transfers over real HTTPS against the emulator's storage, in
// managed jobs or one at a time, with files seeded into and upload records opened at the
// emulator, and a download file whose expired part URLs the emulator signs afresh.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/httputils/httputils.h"
#include "engine/transfer/part_transfer.h"
#include "testing/emulator.h"
#include "testing/emulator_control.h"
#include "testing/parts_job.h"
#include "testing/read_file.h"
#include "testing/test_dir.h"

namespace tandrel::transfer::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tandrel::testing::ReadWholeFile;
namespace fs = std::filesystem;

inline constexpr int64_t MiB = 1024 * 1024;

inline void WriteWholeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Bytes that differ at every offset, so a part written at the wrong place shows.
inline std::string pattern(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

inline httputils::ClientSettings direct() {
  httputils::ClientSettings s;
  s.proxy = nullptr;
  s.responseHeaderTimeout = 5s;
  s.clientID = "transfer/9.9.9";
  return s;
}

// A download file whose expired part URLs are signed afresh by the emulator.
class SigningFile : public File {
 public:
  SigningFile(std::string id, std::string jobID, std::string path, int64_t size,
              std::function<std::string()> sign)
      : File(id, std::move(jobID), id, std::move(path), size, TransferType::Download),
        sign_(std::move(sign)) {}
  Result<void> RenewPartURL(FilePart& part) {
    part.URL = sign_();
    part.HasExpiredURL = false;
    ++renewals;
    return {};
  }
  std::atomic<int> renewals{0};

 private:
  std::function<std::string()> sign_;
};

// The test jobs' part preparation: a SigningFile signs its expired part URLs afresh.
inline Result<void> RenewThroughFile(Job& job, FilePart& part) {
  auto file = std::dynamic_pointer_cast<SigningFile>(job.ItemByID(part.FileID));
  return file ? file->RenewPartURL(part) : Result<void>();
}

class PartTransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emu_ = &tandrel::testing::SharedEmulator();
    client_ = httputils::CreateHTTPClient(direct());
    control_ = std::make_unique<tandrel::testing::EmulatorControl>();
  }

  void SetUp() override {
    Control("POST", "/reset");
    dir = tandrel::testing::FreshTestDir("parts");
    timing = tandrel::transfer::testing::QuickRetryTiming();
  }
  void TearDown() override {
    manager.reset();
    fs::remove_all(dir);
  }

  static json Control(const std::string& method, const std::string& path, json body = nullptr) {
    return control_->Call(method, path, body);
  }
  static void Fault(json rule) { Control("POST", "/faults", std::move(rule)); }

  // A stored object of `size` pattern bytes; its ID.
  std::string seed(const std::string& content) {
    json project = Control("POST", "/projects", {{"name", "p"}});
    fs::path src = dir / "seeded.bin";
    WriteWholeFile(src, content);
    json file = Control(
        "POST", "/files",
        {{"parent_id", project["root_asset_id"]}, {"name", "f.bin"}, {"source", src.string()}});
    return file["id"];
  }
  static std::string sign(const std::string& assetID) {
    return Control("POST", "/sign", {{"asset_id", assetID}})["url"];
  }

  // A file record open for upload, created through the API as the upload items do.
  static json CreateUpload(int64_t size) {
    json project = Control("POST", "/projects", {{"name", "p"}});
    std::string authz = Control("POST", "/tokens", json::object())["authorization"];
    httputils::Request r;
    r.method = "POST";
    r.url = emu_->base + "/v2/assets/" + std::string(project["root_asset_id"]) + "/children";
    httputils::SetTandrelSpecificHeaders(r, "transfer/9.9.9");
    r.header.Set("x-connection-id", "0f0e0d0c-0b0a-4908-8706-050403020100");
    r.header.Set("Authorization", authz);
    r.header.Set("Content-Type", "application/json");
    httputils::SetBody(r, json{{"name", "clip.mov"},
                               {"type", "file"},
                               {"filesize", size},
                               {"filetype", "video/quicktime"},
                               {"checksums", json::object()}}
                              .dump());
    auto resp = client_->Do(r);
    EXPECT_TRUE(resp && resp->StatusCode == 201) << (resp ? resp->Body : resp.error().Message());
    return json::parse(resp->Body);
  }

  std::shared_ptr<Manager> MakeManager(TransferType type, int64_t concurrency,
                                       ManagerOptions options = {}) {
    options.triggerPeriod = 5ms;
    auto c = client_;
    options.transferFilePart = [c, type](const std::shared_ptr<FilePart>& part,
                                         const httputils::BandwidthPoolPtr& pool,
                                         Chan<PartProgress> progress) {
      if (type == TransferType::Download) {
        DownloadFilePartWith(c, part, pool, std::move(progress));
      } else {
        UploadFilePartWith(c, part, pool, std::move(progress));
      }
    };
    manager = NewManager(concurrency, type, std::move(options));
    return manager;
  }

  std::shared_ptr<PartsJob> MakeJob(const std::string& id, TransferType type) {
    auto made = manager->CreateJob(
        Context::Background(), id, [&](const ContextPtr& parent, const std::string& jobID) {
          return std::make_shared<PartsJob>(parent, jobID, type, timing, RenewThroughFile);
        });
    auto job = std::dynamic_pointer_cast<PartsJob>(made);
    job->manager = manager;
    return job;
  }

  // A single part of a file of `job` (joined, so that it has the job's context and timing).
  std::shared_ptr<FilePart> PartOf(PartsJob& job, const std::string& path, const std::string& url,
                                   ByteRange range) {
    auto f = NewFile("f" + std::to_string(++files_), job.ID, "f", path, range.Length,
                     job.GetTransferType());
    job.AddItem(f);
    return NewFilePart(*f, url, range, 0);
  }

  // Runs one transfer on this task and collects its reports.
  static std::vector<PartProgress> run(TransferType type, const std::shared_ptr<FilePart>& part,
                                       const httputils::BandwidthPoolPtr& pool = nullptr) {
    Chan<PartProgress> ch;
    std::vector<PartProgress> got;
    std::thread rx([&] {
      while (auto r = ch.Receive()) got.push_back(*r);
    });
    if (type == TransferType::Download) {
      DownloadFilePartWith(client_, part, pool, ch);
    } else {
      UploadFilePartWith(client_, part, pool, ch);
    }
    ch.Close();
    rx.join();
    return got;
  }

  // A job that is not managed: the owner of single parts.
  std::shared_ptr<PartsJob> LooseJob(TransferType type) {
    return std::make_shared<PartsJob>(Context::Background(), "loose", type, timing);
  }

  static inline const tandrel::testing::EmulatorInfo* emu_ = nullptr;
  static inline httputils::HTTPClientPtr client_;
  static inline std::unique_ptr<tandrel::testing::EmulatorControl> control_;
  fs::path dir;
  TimingPtr timing;
  std::shared_ptr<Manager> manager;
  int files_ = 0;
};

}  // namespace tandrel::transfer::testing
