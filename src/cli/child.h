// The helper as a child process: its standard input, output and error as pipes.
//
// The child runs in a process group of its own, so that Ctrl-C on the terminal reaches only
// `tandrel`, which then cancels the jobs through the helper's commands instead of killing it.
// The environment is passed on without the variables named in `withheld` (secrets the helper
// receives over its standard input instead). One owner; not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tandrel::cli {

class Child {
 public:
  // Starts `path` with no arguments.
  static Result<Child> Start(const std::string& path, const std::vector<std::string>& withheld);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills a child that still runs and reaps it

  // Writes one line (a line end is added). Fails when the helper no longer reads.
  Result<void> WriteLine(std::string_view line);
  int StdoutFd() const { return out_; }
  int StderrFd() const { return err_; }
  // Closes the helper's standard input: the helper then exits at once.
  void CloseInput();
  // Waits for the child and returns its exit status (128 + signal when killed).
  int Wait();
  void Kill();

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
};

// Splits a byte stream into lines; the reader of each pipe keeps one.
class LineBuffer {
 public:
  // Reads what `fd` has; false at end of file or on error.
  bool ReadFrom(int fd);
  // The next complete line without its line end (and CR), if any.
  std::optional<std::string> Next();
  // What is left after the end of file, as a last line.
  std::optional<std::string> Rest();

 private:
  std::string buffer_;
};

}  // namespace tandrel::cli
