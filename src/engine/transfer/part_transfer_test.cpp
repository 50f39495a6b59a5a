// Part transfers over real HTTPS against the emulator's storage: byte-exact round trips through
// the manager, the classification of every failure, retries and URL renewal through the job,
// stalls, cancellation and the bandwidth pool; a canned plain-HTTP server shows the answers the
// emulator never gives (short chunked bodies, ignored or shifted ranges).
#include "engine/transfer/part_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/httputils/httputils.h"
#include "testing/parts_job.h"
#include "testing/emulator.h"
#include "testing/emulator_control.h"
#include "testing/test_dir.h"

namespace tandrel::transfer {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::PartsJob;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1024 * 1024;

std::string ReadWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Bytes that differ at every offset, so a part written at the wrong place shows.
std::string pattern(int64_t size) {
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

httputils::ClientSettings direct() {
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
Result<void> RenewThroughFile(Job& job, FilePart& part) {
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

TEST_F(PartTransferTest, MultiPartRoundTripThroughTheManagersIsByteExact) {
  const std::string data = pattern(23 * MiB + 123);
  fs::path src = dir / "clip.mov";
  WriteWholeFile(src, data);

  // Upload: three parts (the storage's layout for this size), eight at a time.
  json record = CreateUpload(static_cast<int64_t>(data.size()));
  std::vector<std::string> urls = record["upload_urls"];
  ASSERT_EQ(urls.size(), 3u);
  const int64_t uploadPart = (static_cast<int64_t>(data.size()) + 2) / 3;
  MakeManager(TransferType::Upload, 8);
  auto up = MakeJob("up", TransferType::Upload);
  up->AddFile("clip", src.string(), static_cast<int64_t>(data.size()), uploadPart, urls,
              "video/quicktime");
  up->EndFileFetching();
  ASSERT_TRUE(Eventually([&] { return up->IsComplete(); }));
  EXPECT_TRUE(up->Failures().empty()) << up->Failures()[0].cause;
  auto puts = Control("GET", "/requests?kind=storage_put");
  ASSERT_EQ(puts.size(), 3u);
  for (const json& put : puts) {
    EXPECT_EQ(put["headers"]["x-amz-acl"], "private");
    EXPECT_EQ(put["headers"]["content-type"], "video/quicktime");
    EXPECT_EQ(put["headers"]["x-tandrel-client"], "transfer/9.9.9");
    EXPECT_EQ(put["headers"]["user-agent"], "tandrel-transfer/9.9.9");
    EXPECT_FALSE(put["headers"].contains("transfer-encoding"));
  }
  ASSERT_TRUE(Eventually([] { return Control("GET", "/idle")["pending"] == 0; }));
  json stored = Control("GET", "/assets/" + std::string(record["id"]));
  ASSERT_TRUE(stored.contains("object")) << stored.dump();
  EXPECT_TRUE(ReadWholeFile(std::string(stored["object"]["path"])) == data);

  // Download: 4 MiB parts, four at a time, each through its own handle at its offset.
  MakeManager(TransferType::Download, 4);
  auto down = MakeJob("down", TransferType::Download);
  fs::path dst = dir / "copy.mov";
  down->AddFile("copy", dst.string(), static_cast<int64_t>(data.size()), 4 * MiB,
                {sign(record["id"])});
  down->EndFileFetching();
  ASSERT_TRUE(Eventually([&] { return down->IsComplete(); }));
  EXPECT_TRUE(down->Failures().empty());
  EXPECT_TRUE(ReadWholeFile(dst) == data);
  std::set<std::string> ranges;
  for (const json& get : Control("GET", "/requests?kind=storage_get")) ranges.insert(get["range"]);
  EXPECT_EQ(ranges.size(), 6u);
  EXPECT_TRUE(ranges.count("bytes=20971520-24117370"));  // the last part, inclusive end
  EXPECT_EQ(manager->TransfersStats(), Manager::TransferCounts{});

  // Every part reported started first and exactly one final report last.
  std::map<std::string, std::vector<State>> states;
  for (const PartProgress& p : down->Reports()) states[p.ID].push_back(p.State);
  ASSERT_EQ(states.size(), 6u);
  for (auto& [id, seq] : states) {
    EXPECT_EQ(seq.front(), State::Started) << id;
    EXPECT_EQ(seq.back(), State::Complete) << id;
    EXPECT_EQ(std::count(seq.begin(), seq.end(), State::Complete), 1) << id;
  }
}

TEST_F(PartTransferTest, DownloadFailuresAreClassified) {
  auto shortStall = std::make_shared<Timing>(*timing);
  shortStall->partStallTimeout = 1s;
  timing = shortStall;
  const std::string data = pattern(MiB);
  std::string id = seed(data);
  struct Case {
    const char* name;
    json fault;  // null: none
    bool expireURLs;
    std::string url;   // empty: a fresh signed URL
    std::string path;  // empty: a writable file
    int code;
    bool fatal;
    std::string cause;  // a substring of the cause
    bool expired = false;
    bool madeByPlanner = false;  // the planner made the file, and it is gone
  };
  const Case cases[] = {
      {"503",
       {{"target", "storage_get"}, {"status", 503}},
       false,
       "",
       "",
       103,
       false,
       "[503] S3 Internal error"},
      {"retryable code",
       {{"target", "storage_get"},
        {"status", 400},
        {"code", "RequestTimeout"},
        {"message", "slow"}},
       false,
       "",
       "",
       103,
       false,
       "[400 RequestTimeout] S3 error. slow"},
      {"other code",
       {{"target", "storage_get"}, {"status", 400}, {"code", "InvalidArgument"}, {"message", "x"}},
       false,
       "",
       "",
       103,
       true,
       "[400 InvalidArgument] S3 error. x"},
      {"HTML body",
       {{"target", "storage_get"}, {"status", 403}, {"body", "<html>no</html>"}},
       false,
       "",
       "",
       103,
       true,
       "[403] S3 error. Failed parsing error message"},
      {"expired URL", nullptr, true, "", "", 103, false, "The URL is expired", true},
      {"reset mid-body",
       {{"target", "storage_get"}, {"action", "reset"}, {"after_bytes", 100000}},
       false,
       "",
       "",
       104,
       false,
       ""},
      {"stall",
       {{"target", "storage_get"}, {"action", "stall"}, {"after_bytes", 100000}, {"seconds", 5}},
       false,
       "",
       "",
       104,
       false,
       "no data received for 1s"},
      {"no answer", nullptr, false, "https://127.0.0.1:1/storage/x", "", 102, false, ""},
      {"bad URL", nullptr, false, "https://[::1/x", "", 101, true, ""},
      {"file cannot be created", nullptr, false, "", "/nonexistent-dir/f", 100, true,
       "open /nonexistent-dir/f"},
      // The job ended and removed its temporary file: the part must not make it again.
      {"planner's file removed", nullptr, false, "", (dir / "removed").string(), 100, true,
       "No such file or directory", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("DELETE", "/faults");
    if (!c.fault.is_null()) Fault(c.fault);
    std::string url = c.url.empty() ? sign(id) : c.url;
    if (c.expireURLs) Control("POST", "/expire_urls");
    auto job = LooseJob(TransferType::Download);
    auto part = PartOf(*job, c.path.empty() ? (dir / "out").string() : c.path, url, {0, MiB});
    part->FileMadeByPlanner = c.madeByPlanner;
    auto reports = run(TransferType::Download, part);
    if (c.madeByPlanner) {
      EXPECT_FALSE(fs::exists(part->Path));
    }
    ASSERT_FALSE(reports.empty());
    const PartProgress& last = reports.back();
    ASSERT_EQ(last.State, State::Error);
    ASSERT_TRUE(last.Error && last.Error->IsCoded());
    EXPECT_EQ(last.Error->Code(), c.code);
    EXPECT_EQ(last.Error->IsFatal(), c.fatal);
    EXPECT_EQ(last.TotalBytes, MiB);
    EXPECT_NE(last.Error->Message().find(c.cause), std::string::npos) << last.Error->Message();
    EXPECT_EQ(last.Error->Message().find("X-Amz-Signature"), std::string::npos);
    EXPECT_EQ(part->HasExpiredURL, c.expired);
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](auto& r) { return r.State == State::Error; }),
              1);
  }
}

TEST_F(PartTransferTest, UploadFailuresAreClassified) {
  json record = CreateUpload(2 * MiB);
  std::string url = record["upload_urls"][0];
  fs::path src = dir / "src.bin";
  WriteWholeFile(src, pattern(2 * MiB));
  fs::path shortFile = dir / "short.bin";
  WriteWholeFile(shortFile, pattern(MiB));
  struct Case {
    const char* name;
    bool expireURLs;
    fs::path path;
    std::string mimeType;
    int code;
    bool fatal;
    std::string cause;
  };
  const Case cases[] = {
      {"signature mismatch", false, src, "text/plain", 103, true, "SignatureDoesNotMatch"},
      {"missing file", false, dir / "missing", "video/quicktime", 100, true, "open "},
      {"file shorter than the part", false, shortFile, "video/quicktime", 100, true,
       "the file ends inside the part"},
      {"expired URL is not renewed", true, src, "video/quicktime", 103, true, "The URL is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string partURL = url;
    if (c.expireURLs) {
      partURL = std::string(CreateUpload(2 * MiB)["upload_urls"][0]);
      Control("POST", "/expire_urls");
    }
    auto job = LooseJob(TransferType::Upload);
    auto part = PartOf(*job, c.path.string(), partURL, {0, 2 * MiB});
    part->MimeType = c.mimeType;
    auto reports = run(TransferType::Upload, part);
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(reports.back().Error);
    EXPECT_EQ(reports.back().Error->Code(), c.code);
    EXPECT_EQ(reports.back().Error->IsFatal(), c.fatal);
    EXPECT_NE(reports.back().Error->Message().find(c.cause), std::string::npos)
        << reports.back().Error->Message();
  }

  // A part canceled before its task began sends nothing.
  auto job = LooseJob(TransferType::Upload);
  auto part = PartOf(*job, src.string(), url, {0, 2 * MiB});
  job->Cancel();
  EXPECT_TRUE(run(TransferType::Upload, part).empty());
}

TEST_F(PartTransferTest, JobRetriesRenewExpiredURLsAndSurviveErrorsAndResets) {
  const std::string data = pattern(8 * MiB);
  std::string id = seed(data);
  MakeManager(TransferType::Download, 4);
  struct Phase {
    const char* name;
    bool expireURLs;
    std::vector<json> faults;
    int renewals;
    std::multiset<std::string> causes;  // first lines of the failures the job was told of
  };
  const std::string expired = "[600] The URL is expired";
  const Phase phases[] = {
      {"expired URLs are renewed before the retry",
       true,
       {},
       4,
       {expired, expired, expired, expired}},
      // Request 1 gets a 503; request 3's body breaks off (a rule that lets requests pass
      // counts them while the rules before it let them pass too).
      {"a 503 and a reset are retried",
       false,
       {{{"target", "storage_get"}, {"status", 503}},
        {{"target", "storage_get"}, {"action", "reset"}, {"after_bytes", 300000}, {"skip", 1}}},
       0,
       {"[503] S3 Internal error", "Get \"" + emu_->base + "/storage/"}},
  };
  int n = 0;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    Control("DELETE", "/faults");
    std::string url = sign(id);
    if (phase.expireURLs) Control("POST", "/expire_urls");
    for (const json& f : phase.faults) Fault(f);
    auto job = MakeJob("job" + std::to_string(++n), TransferType::Download);
    fs::path dst = dir / ("out" + std::to_string(n));
    auto file = std::make_shared<SigningFile>("f", job->ID, dst.string(), 8 * MiB,
                                              [&] { return sign(id); });
    job->AddItem(file);
    std::vector<std::shared_ptr<FilePart>> parts;
    for (int64_t i = 0; i < 4; ++i) {
      auto p = NewFilePart(*file, url, {i * 2 * MiB, 2 * MiB}, i);
      file->SetPartProgress(
          NewPartProgress(*p, 0, p->Range.Length, 0, std::nullopt, State::Pending));
      parts.push_back(p);
    }
    job->AddFileParts(parts);
    job->EndFileFetching();
    ASSERT_TRUE(Eventually([&] { return job->IsComplete(); }));
    EXPECT_EQ(file->GetState(), State::Complete);
    EXPECT_TRUE(ReadWholeFile(dst) == data);
    EXPECT_EQ(file->renewals, phase.renewals);
    std::multiset<std::string> causes;
    for (auto& f : job->Failures()) {
      EXPECT_FALSE(f.fatal) << f.cause;
      std::string first = f.cause.substr(0, f.cause.find('\n'));
      bool known = false;
      for (const std::string& c : phase.causes) {
        if (first.starts_with(c)) {
          causes.insert(c);
          known = true;
          break;
        }
      }
      EXPECT_TRUE(known) << f.cause;
    }
    EXPECT_EQ(causes, phase.causes);
    EXPECT_EQ(manager->TransfersStats(), Manager::TransferCounts{});
  }
}

TEST_F(PartTransferTest, CancelEndsRunningRequestsAtOnce) {
  std::string id = seed(pattern(4 * MiB));
  Fault({{"target", "storage_get"},
         {"action", "stall"},
         {"after_bytes", 100000},
         {"seconds", 60},
         {"count", -1}});
  MakeManager(TransferType::Download, 4);
  auto job = MakeJob("job", TransferType::Download);
  job->AddFile("f", (dir / "out").string(), 4 * MiB, MiB, {sign(id)});
  ASSERT_TRUE(Eventually([&] { return manager->TransfersStats().count == 4; }));
  std::this_thread::sleep_for(100ms);  // the bodies have begun and stalled
  EXPECT_TRUE(manager->CancelJob("job"));
  // The stall lasts a minute; the requests end with their context.
  EXPECT_TRUE(Eventually([&] { return manager->TransfersStats() == Manager::TransferCounts{}; }, 5s));
  EXPECT_TRUE(job->Failures().empty());
}

TEST_F(PartTransferTest, BandwidthLimitHoldsBackRealDownloads) {
  const std::string data = pattern(MiB);
  std::string id = seed(data);
  auto poolClock = std::make_shared<testing::ManualClock>();
  ManagerOptions options;
  options.clock = poolClock;
  MakeManager(TransferType::Download, 2, std::move(options));
  manager->SetBandwidthThrottle(100'000);
  auto job = MakeJob("job", TransferType::Download);
  fs::path dst = dir / "out";
  job->AddFile("f", dst.string(), MiB, MiB / 2, {sign(id)});
  job->EndFileFetching();
  // Frozen pool time: both parts wait for tokens after their first quantum at most.
  ASSERT_TRUE(Eventually([&] { return manager->ThrottlePool()->GetStats().waiting == 2; }));
  for (int i = 0; i < 10; ++i) {  // one second of pool time: 100 kB in all
    poolClock->Advance(100ms);
    ASSERT_TRUE(Eventually([&] {
      auto s = manager->ThrottlePool()->GetStats();
      return s.waiting == 2 && s.tokens < 10'000;
    }));
  }
  int64_t moved = 0;
  for (auto& p : job->Reports()) moved = std::max<int64_t>(moved, p.Bytes);
  EXPECT_FALSE(job->IsComplete());
  manager->ResetBandwidthThrottle();
  ASSERT_TRUE(Eventually([&] { return job->IsComplete(); }));
  EXPECT_TRUE(ReadWholeFile(dst) == data);
}

// Answers every connection with one fixed response over plain HTTP on 127.0.0.1.
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        (void)!::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/o?sig=s"; }

 private:
  std::string response_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
         "Content-Range: bytes 1000-1998/5000\r\n\r\n" +
         std::string(size) + body + "\r\n0\r\n\r\n";
}

std::string fixed(const std::string& status, const std::string& extra, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

TEST_F(PartTransferTest, AnswersThatDoNotFitThePartNeverLandInTheFile) {
  const std::string original(3000, 'o');
  struct Case {
    const char* name;
    std::string response;
    bool skipValidation;
    State state;
    int code;
    bool fatal;
    std::string cause;
    std::string fileAfter;  // the first 3000 bytes of the file afterwards
  };
  const std::string body999(999, 'x');
  const Case cases[] = {
      {"short chunked body", chunked(body999), false, State::Error, 105, false,
       "Downloaded bytes: 999 | expected bytes: 1000",
       original.substr(0, 1000) + body999 + original.substr(1999)},
      {"short body without validation", chunked(body999), true, State::Complete, 0, false, "",
       original.substr(0, 1000) + body999 + original.substr(1999)},
      {"range ignored", fixed("200 OK", "", std::string(3000, 'w')), false, State::Error, 103, true,
       "ignores the range bytes=1000-1999", original},
      {"range shifted",
       fixed("206 Partial Content", "Content-Range: bytes 0-999/5000\r\n", std::string(1000, 'w')),
       false, State::Error, 103, true, "starts at byte 0", original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.response);
    fs::path dst = dir / "out";
    WriteWholeFile(dst, original);
    auto job = LooseJob(TransferType::Download);
    auto part = PartOf(*job, dst.string(), server.URL(), {1000, 1000});
    part->SkipDownloadValidation = c.skipValidation;
    auto reports = run(TransferType::Download, part);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().State, c.state);
    if (c.state == State::Error) {
      EXPECT_EQ(reports.back().Error->Code(), c.code);
      EXPECT_EQ(reports.back().Error->IsFatal(), c.fatal);
      EXPECT_NE(reports.back().Error->Message().find(c.cause), std::string::npos)
          << reports.back().Error->Message();
    } else {
      EXPECT_EQ(reports.back().Bytes, 999);
    }
    EXPECT_EQ(ReadWholeFile(dst).substr(0, 3000), c.fileAfter);
  }
}

}  // namespace
}  // namespace tandrel::transfer
