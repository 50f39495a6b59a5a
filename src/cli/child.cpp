/*
 * Starts the helper with posix_spawn, connecting its standard streams to pipes, filtering the
 * environment, giving it a process group of its own and restoring default signal handling. Child
 * owns the process ID and the parent's pipe ends; a move leaves the source with -1 everywhere, so
 * only one destructor kills, reaps and closes. LineBuffer gathers whatever a read returns and
 * hands back complete lines, with Rest giving the unterminated tail after end of file.
 */
#include "cli/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tandrel::cli {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Result<Child> Child::Start(const std::string& path, const std::vector<std::string>& withheld) {
  if (access(path.c_str(), X_OK) != 0) {
    return Fail("cannot run the helper " + path + ": " + std::strerror(errno));
  }
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the helper except the three the dup2 actions place on 0,
  // 1 and 2, which do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool keep = true;
    for (const auto& name : withheld) {
      // Matching the name plus "=" withholds "TOKEN" without also withholding "TOKEN_X".
      if (entry.starts_with(name + "=")) keep = false;
    }
    if (keep) envText.emplace_back(entry);
  }
  std::vector<char*> envp;
  // These pointers point into `envText`, which must stay unchanged until posix_spawn has run.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals tandrel ignores or catches return to their defaults in the helper.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGWINCH}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose ID is its own process ID.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends; otherwise reading `out_` or `err_` would never see end
  // of file after the helper exits.
  close(in[0]), close(out[1]), close(err[1]);
  if (rc != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return Fail("cannot start the helper " + path + ": " + std::strerror(rc));
  }
  return Child(pid, in[1], out[0], err[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), err_(other.err_),
      status_(other.status_) {
  other.pid_ = -1;
  other.in_ = other.out_ = other.err_ = -1;
}

Child::~Child() {
  // A negative status means the child has not been reaped yet.
  if (pid_ > 0 && status_ < 0) {
    Kill();
    Wait();
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

Result<void> Child::WriteLine(std::string_view line) {
  if (in_ < 0) return Fail("the helper's input is closed");
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop resumes after the bytes already written.
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("writing to the helper: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void Child::CloseInput() { CloseFd(in_); }

int Child::Wait() {
  if (status_ >= 0 || pid_ <= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0) {
    // A failure other than EINTR is recorded as 127, so a later Wait returns it without calling
    // waitpid again.
    if (errno != EINTR) return status_ = 127;
  }
  // A helper killed by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

void Child::Kill() {
  if (pid_ > 0 && status_ < 0) kill(pid_, SIGKILL);
}

bool LineBuffer::ReadFrom(int fd) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      // One successful read is enough; the caller then takes lines with Next until it returns
      // none.
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string> LineBuffer::Next() {
  auto end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  // A CRLF line "ok\r\n" comes back as "ok".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> LineBuffer::Rest() {
  if (buffer_.empty()) return std::nullopt;
  std::string line = std::move(buffer_);
  // A moved-from string has an unspecified value, so it is cleared to leave the buffer empty.
  buffer_.clear();
  return line;
}

}  // namespace tandrel::cli
