// The CONNECT proxy of tests/tools (connect_proxy.py) as a child process of a C++ test, on a free
// port of 127.0.0.1. It ends with the test: its standard input is a pipe held by this process
// only. Seen() returns what it logged, one JSON object per request (method, target, auth, user,
// status; never the password).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tandrel::testing {

// The test's CONNECT proxy as a child process that ends with the test (its standard input is a
// pipe held by this process only).
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string auth = "") {
    log_ =
        (std::filesystem::temp_directory_path() / ("connect-proxy-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(counter_++) + ".log"))
            .string();
    std::filesystem::remove(log_);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "connect_proxy.py")
            .string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (auth.empty()) {
        ::execl("/usr/bin/python3", "python3", script.c_str(), "--log", log_.c_str(),
                "--exit-on-stdin-eof", static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/python3", "python3", script.c_str(), "--log", log_.c_str(), "--auth",
                auth.c_str(), "--exit-on-stdin-eof", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = nlohmann::json::parse(line)["port"].get<int>();
  }
  ~ConnectProxy() {
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove(log_);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  std::vector<nlohmann::json> Seen() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace tandrel::testing
