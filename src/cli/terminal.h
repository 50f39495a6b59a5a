// The terminal as `tandrel` uses it: whether a stream is one, its width, key presses without
// echo, a prompt for a secret, and the live block that is redrawn in place while finished lines
// scroll above it. One owner; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

namespace tandrel::cli {

bool IsTerminal(int fd);
// Writes all of `text`; gives up quietly when the reader has gone.
void WriteAll(int fd, std::string_view text);
// Columns of the terminal on `fd`; 80 when unknown.
int TerminalWidth(int fd);

// Reads single key presses from standard input while it lives: no line buffering, no echo.
// Ctrl-C still raises SIGINT. Restores the terminal when destroyed.
class KeyInput {
 public:
  KeyInput();
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;
  bool active() const { return active_; }
  // Restores the terminal now (also done by the destructor).
  void Restore();

 private:
  bool active_ = false;
  termios saved_{};
};

// Asks for a secret on the controlling terminal without echo: the answer (empty without a
// terminal), or nothing when Ctrl-C ends the prompt (the terminal is restored either way).
std::optional<std::string> PromptSecret(const std::string& prompt);

// The block of lines at the bottom of the terminal that shows the live progress.
class LiveArea {
 public:
  explicit LiveArea(int fd) : fd_(fd) {}
  ~LiveArea();
  // Replaces the block with `lines` (each already cut to the width).
  void Draw(const std::vector<std::string>& lines);
  // Writes `text` (one or more lines) above the block and draws the block again below it.
  void Above(const std::string& text);
  // Leaves the last block on the screen and shows the cursor again.
  void Finish();

 private:
  std::string EraseBlock() const;
  int fd_;
  std::vector<std::string> lines_;
  size_t drawn_ = 0;  // lines of the block now on the screen
  bool cursorHidden_ = false;
};

}  // namespace tandrel::cli
