// The local service emulator (tools/emulator) as a fixture of C++ tests.
//
// SharedEmulator() starts one emulator per test binary on a free port of 127.0.0.1, waits for its
// ready line and points SSL_CERT_FILE at its self-signed certificate, so that every HTTP client
// made afterwards trusts it. The emulator runs with --exit-on-stdin-eof and its standard input is
// a pipe that only this process holds: it stops when the test binary ends, however that happens.
// Its standard error (one line per refused request) is dropped unless TANDREL_EMULATOR_VERBOSE
// is set. Tests control it through its /_control/ endpoints (tools/emulator/README.md).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tandrel::testing {

struct EmulatorInfo {
  int port = 0;
  std::string base;  // "https://127.0.0.1:<port>"
  std::string cert;  // its certificate (PEM)
  std::string data;  // its data folder
};

namespace detail {

inline EmulatorInfo StartEmulator() {
  namespace fs = std::filesystem;
  fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" /
                    "emulator" / "emulator.py";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("emulator: pipe failed");
  }
  bool verbose = std::getenv("TANDREL_EMULATOR_VERBOSE") != nullptr;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("emulator: fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!verbose) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
    }
    ::execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", "--exit-on-stdin-eof",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // in[1] stays open (close-on-exec) for the life of the process.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object()) {
    ::kill(pid, SIGTERM);
    throw std::runtime_error("emulator did not start: " + line);
  }
  EmulatorInfo info;
  info.port = ready["port"].get<int>();
  info.base = ready["base"].get<std::string>();
  info.cert = ready["cert"].get<std::string>();
  info.data = ready["data"].get<std::string>();
  ::setenv("SSL_CERT_FILE", info.cert.c_str(), 1);
  return info;
}

}  // namespace detail

// The emulator of this test binary, started on the first call.
inline const EmulatorInfo& SharedEmulator() {
  static const EmulatorInfo info = detail::StartEmulator();
  return info;
}

}  // namespace tandrel::testing
