// The proxy of tests/tools (connect_proxy.py) as a child process of a C++ test, on a free port of
// 127.0.0.1: an http CONNECT proxy, an https one (with a certificate of its own, cert()) or a
// SOCKS one. It ends with the test: its standard input is a pipe held by this process only.
// Seen() returns what it logged, one JSON object per request (method, target, auth, user, status;
// never the password).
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

class ConnectProxy {
 public:
  enum class Kind { kConnect, kTls, kSocks };

  explicit ConnectProxy(std::string auth = "", Kind kind = Kind::kConnect) {
    dir_ = std::filesystem::temp_directory_path() /
           ("connect-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "seen.log").string();
    std::vector<std::string> args = {"python3", script(), "--log", log_, "--exit-on-stdin-eof"};
    if (!auth.empty()) args.insert(args.end(), {"--auth", auth});
    if (kind == Kind::kTls) args.insert(args.end(), {"--tls-dir", dir_.string()});
    if (kind == Kind::kSocks) args.push_back("--socks");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto ready = nlohmann::json::parse(line);
    port_ = ready["port"].get<int>();
    if (ready.contains("cert")) cert_ = ready["cert"].get<std::string>();
  }
  ~ConnectProxy() {
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  // The https proxy's certificate (PEM); empty for the other kinds.
  const std::string& cert() const { return cert_; }
  std::vector<nlohmann::json> Seen() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static std::string script() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" /
            "connect_proxy.py")
        .string();
  }

  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
  std::string log_;
  std::string cert_;
};

}  // namespace tandrel::testing
