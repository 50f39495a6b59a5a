/*
 * POSIX terminal helpers. WriteAll survives signals and short writes, TerminalWidth reads the
 * window width, and KeyInput holds a raw key mode until Restore or destruction. PromptSecret asks
 * for input without echo on /dev/tty, and a Ctrl-C can end it. LiveArea redraws its block with
 * ANSI escapes, keeping drawn_ as the count of lines on screen so that each redraw moves the
 * cursor up over exactly those lines.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tandrel::cli {

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; any other error or a zero-byte write ends the
    // loop, leaving the rest unwritten.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {
// Set by the handler and tested after read returns, to tell SIGINT apart from other interrupting
// signals.
volatile sig_atomic_t g_promptInterrupted = 0;
extern "C" void OnPromptInterrupt(int) { g_promptInterrupted = 1; }
}  // namespace

int TerminalWidth(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

KeyInput::KeyInput() {
  // Without a terminal on standard input, active_ stays false, and Restore and the destructor then
  // change nothing.
  if (!IsTerminal(0) || tcgetattr(0, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // VMIN 1 and VTIME 0: each read waits for one byte and returns as soon as it arrives.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(0, TCSANOW, &raw) == 0;
}

KeyInput::~KeyInput() { Restore(); }

void KeyInput::Restore() {
  if (active_) tcsetattr(0, TCSANOW, &saved_);
  active_ = false;
}

std::optional<std::string> PromptSecret(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  // Without a controlling terminal the answer is an empty string rather than nullopt.
  if (fd < 0) return std::string();
  termios saved{};
  bool quiet = tcgetattr(fd, &saved) == 0;
  if (quiet) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Canonical mode stays on, so the terminal handles line editing and read delivers nothing
    // until Enter.
    noEcho.c_lflag |= ICANON;
    tcsetattr(fd, TCSAFLUSH, &noEcho);
  }
  // Ctrl-C ends the read (no SA_RESTART) instead of the process, so the echo comes back.
  struct sigaction OnInt {}, before {};
  OnInt.sa_handler = OnPromptInterrupt;
  sigemptyset(&OnInt.sa_mask);
  g_promptInterrupted = 0;
  sigaction(SIGINT, &OnInt, &before);
  WriteAll(fd, prompt);
  std::string answer;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    // Another signal's EINTR retries the read; after SIGINT, n is negative and the loop breaks.
    if (n < 0 && errno == EINTR && !g_promptInterrupted) continue;
    if (n <= 0 || c == '\n') break;
    answer += c;
  }
  sigaction(SIGINT, &before, nullptr);
  if (quiet) tcsetattr(fd, TCSAFLUSH, &saved);
  WriteAll(fd, "\n");
  close(fd);
  if (g_promptInterrupted) return std::nullopt;
  // A trailing carriage return, which some terminals send at Enter, is dropped.
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

LiveArea::~LiveArea() { Finish(); }

// Moves to the first line of the block and clears everything below.
std::string LiveArea::EraseBlock() const {
  std::string out = "\r";
  // With 3 lines drawn this yields "\r\x1b[3A\x1b[J": return to column 0, move up three lines, and
  // clear to the end of the screen.
  if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
  return out + "\x1b[J";
}

void LiveArea::Draw(const std::vector<std::string>& lines) {
  std::string out;
  if (!cursorHidden_) {
    out += "\x1b[?25l";
    cursorHidden_ = true;
  }
  out += EraseBlock();
  // Every line ends with a newline, so the cursor rests below the block, where EraseBlock expects
  // to find it.
  for (const auto& line : lines) out += line + "\n";
  lines_ = lines;
  drawn_ = lines.size();
  WriteAll(fd_, out);
}

void LiveArea::Above(const std::string& text) {
  std::string out = EraseBlock() + text;
  if (!text.empty() && text.back() != '\n') out += "\n";
  for (const auto& line : lines_) out += line + "\n";
  // The block was just printed again in full, so drawn_ once more equals the number of kept lines.
  drawn_ = lines_.size();
  WriteAll(fd_, out);
}

void LiveArea::Finish() {
  // Nothing is erased; clearing drawn_ makes the next Draw start below the lines left on screen.
  if (cursorHidden_) WriteAll(fd_, "\x1b[?25h");
  cursorHidden_ = false;
  lines_.clear();
  drawn_ = 0;
}

}  // namespace tandrel::cli
