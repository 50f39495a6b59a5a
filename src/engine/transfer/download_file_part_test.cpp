// Download part transfers: the classification of every failure, the bandwidth pool on real
// downloads, and answers that do not fit the part (a canned plain-HTTP server gives what the
// emulator never does: short chunked bodies, ignored or shifted ranges).
#include "engine/transfer/part_transfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/part_transfer_fixture.h"

namespace tandrel::transfer {
namespace {

using namespace testing;

// Runs a one-MiB download part against each failure and checks the last report's code, fatality
// and cause text, and the part's expired flag.
TEST_F(PartTransferTest, DownloadFailuresAreClassified) {
  // A copy of the fixture's timing with a one-second stall timeout, so the five-second stall fault
  // trips it and the cause reads "no data received for 1s".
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
      // A volume that takes no more bytes: trying again would never end.
      {"disk full", nullptr, false, "", "/dev/full", 104, true,
       "write /dev/full: No space left on device"},
      // The job ended and removed its temporary file: the part must not make it again.
      {"planner's file removed", nullptr, false, "", (dir / "removed").string(), 100, true,
       "No such file or directory", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case are deleted first, so each case sees only its own.
    Control("DELETE", "/faults");
    if (!c.fault.is_null()) Fault(c.fault);
    // The URL is signed before the URLs are expired, so the expired case holds a URL that was
    // valid when it was made.
    std::string url = c.url.empty() ? sign(id) : c.url;
    if (c.expireURLs) Control("POST", "/expire_urls");
    auto job = LooseJob(TransferType::Download);
    auto part = PartOf(*job, c.path.empty() ? (dir / "out").string() : c.path, url, {0, MiB});
    // With the flag set, OpenFile drops O_CREAT, so the missing path makes open fail instead of
    // creating the file; the check below confirms that no file appeared.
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
    // Even cases that never got an answer report the part's full MiB as TotalBytes.
    EXPECT_EQ(last.TotalBytes, MiB);
    EXPECT_NE(last.Error->Message().find(c.cause), std::string::npos) << last.Error->Message();
    // No message may contain the signature query parameter of the signed URL.
    EXPECT_EQ(last.Error->Message().find("X-Amz-Signature"), std::string::npos);
    EXPECT_EQ(part->HasExpiredURL, c.expired);
    // Exactly one report per run is in the error state, and it is the last one.
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](auto& r) { return r.State == State::Error; }),
              1);
  }
}

// Two half-MiB parts under a 100,000-bytes-per-second throttle whose pool runs on a manual clock,
// so pool time passes only when the test advances it.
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
  // Each 100 ms step adds 10,000 tokens at that rate. After each step both parts must be waiting
  // again with fewer than 10,000 tokens left, so the refill was taken rather than piling up.
  for (int i = 0; i < 10; ++i) {  // one second of pool time: 100 kB in all
    poolClock->Advance(100ms);
    ASSERT_TRUE(Eventually([&] {
      auto s = manager->ThrottlePool()->GetStats();
      return s.waiting == 2 && s.tokens < 10'000;
    }));
  }
  int64_t moved = 0;
  for (auto& p : job->Reports()) moved = std::max<int64_t>(moved, p.Bytes);
  // About 100 kB of the MiB could move in one second of pool time, so the job cannot be complete
  // yet.
  EXPECT_FALSE(job->IsComplete());
  // Lifting the throttle lets both parts finish, and the file must then match the seeded pattern
  // byte for byte.
  manager->ResetBandwidthThrottle();
  ASSERT_TRUE(Eventually([&] { return job->IsComplete(); }));
  EXPECT_TRUE(ReadWholeFile(dst) == data);
}

// Answers every connection with one fixed response over plain HTTP on 127.0.0.1.
class CannedServer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back.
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
    // One connection at a time: the thread reads until the end of the request headers or until the
    // peer closes, sends the whole canned response and closes the connection.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut down and closed the listening socket, and that
        // ends the thread.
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
  // Shutting down the listener wakes the blocked accept, so join can return.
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

// A 206 whose Content-Range starts at byte 1000, matching the part {1000, 1000}. Its body is
// chunked with no Content-Length, so a body shorter than the part is caught only by the final byte
// count.
std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
         "Content-Range: bytes 1000-1998/5000\r\n\r\n" +
         std::string(size) + body + "\r\n0\r\n\r\n";
}

// A response with an exact Content-Length; `extra` must be whole header lines, each ending in
// CRLF.
std::string fixed(const std::string& status, const std::string& extra, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// The part covers bytes 1000 to 1999 of a 3000-byte file of 'o's; the file's first 3000 bytes
// afterwards show exactly what was written.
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
  // The short body writes 999 bytes at 1000 and leaves byte 1999 as 'o'. It fails non-fatally with
  // validation and completes at 999 bytes without it. A 200 carrying 3000 bytes, or a 206 that
  // starts at byte 0, is rejected before any write, so the file stays unchanged.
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
    // A new server for each case, since each case has its own canned response.
    CannedServer server(c.response);
    fs::path dst = dir / "out";
    // Rewritten for each case so bytes from an earlier case cannot show up in the comparison.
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
