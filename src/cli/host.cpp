/*
 * Runs one transfer job through a child helper process and reports it to the person. Session
 * starts the helper and waits for its awake event, sends credentials, probes whether an upload or
 * conform command is known, and sends the transfer command. It then polls the signal pipe, the
 * helper's stdout and stderr and the keyboard until JobDone holds, and finally judges and reports
 * the run. Every helper line passes through HandleLine and HandleEvent, which feed the JobView and
 * record the response, notices and refusal that JobDone, redraw and finish read. Signals reach the
 * loop as bytes on a pipe.
 */
#include "cli/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "cli/child.h"
#include "cli/commands.h"
#include "cli/display.h"
#include "cli/human.h"
#include "cli/job_log.h"
#include "cli/job_view.h"
#include "cli/outcome.h"
#include "cli/terminal.h"
#include "common/format.h"
#include "protocol/answers.h"
#include "protocol/commands.h"
#include "protocol/message.h"
#include "protocol/names.h"

namespace tandrel::cli {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How long start waits for the awake event before reporting that the helper did not start.
constexpr auto kAwakeWait = std::chrono::seconds(30);
// How long a refused command waits for the job it may still have registered to report.
constexpr auto kRefusalGrace = std::chrono::seconds(2);
// How long a canceled job may take to send its final progress.
constexpr auto kCancelWait = std::chrono::seconds(30);
// The live block redraws at most this often while something changed; plain progress lines come at
// most every 5 s, and only at verbosity above 0.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr auto kPlainProgressEvery = std::chrono::seconds(5);
// The helper's stderr lines are kept up to this count, oldest dropped first, and replayed when the
// helper fails.
constexpr size_t kKeptHelperLog = 20;

// The read end is polled in pump and the write end is used by the handler; both stay -1 until
// InstallSignals creates the pipe.
int g_signalPipe[2] = {-1, -1};

// Only writes the signal number as one byte and restores errno, so the interrupted code sees its
// own errno. The pipe is nonblocking, so a byte that doesn't fit is dropped rather than blocking
// in the handler.
extern "C" void OnSignal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  (void)!write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

void InstallSignals() {
  // The pipe is made once; if that fails, no handler is installed and the signals keep their
  // default actions.
  if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaction(s, &sa, nullptr);
  // With SIGPIPE ignored, writing to a helper that has exited fails with an error instead of
  // ending this process.
  signal(SIGPIPE, SIG_IGN);
}

// Only trailing newlines, carriage returns and spaces go; leading text is kept.
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Outside text (notices, reasons, the helper's log lines) for the person: control characters
// escaped, and each line of a text of several lines indented under the first, so that none of it
// can act on the terminal or pass for a line of tandrel's own.
std::string Shown(std::string_view text) {
  // E.g. "a\nb" becomes "a\n  b". When no newline is left, end is npos and substr takes the rest.
  std::string out;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    out += EscapeControls(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out += "\n  ";
    start = end + 1;
  }
  return out;
}

enum class Output { kLive, kPlain, kJson };

class Session {
 public:
  // JSON output when asked for; live only when stdout is a terminal and the run is not quieted;
  // plain otherwise. JSON never gets colors, and plain and JSON lines are given a width large
  // enough that they are in effect never cut.
  Session(const Options& o, const HostEnvironment& env)
      : o_(o), env_(env), jobId_(RandomJobId(CommandName(o.command))),
        view_(jobId_, BaseDir(o)) {
    limit_ = o.limitMbps;
    if (o.output == OutputMode::kJson) {
      output_ = Output::kJson;
    } else if (env.stdoutTerminal && o.verbosity >= 0) {
      output_ = Output::kLive;
    } else {
      output_ = Output::kPlain;
    }
    style_.color = env.colorAllowed && output_ != Output::kJson;
    style_.width = output_ == Output::kLive ? TerminalWidth(1) : 100000;
  }

  int Run();

 private:
  // ----- the run's steps
  std::optional<int> start();
  std::optional<int> probe();
  void SendCommand();
  int finish();

  // ----- the loop
  bool WaitUntilDone(const std::function<bool()>& done, Clock::time_point deadline);
  void pump(Clock::time_point deadline);
  void HandleLine(const std::string& line);
  void HandleEvent(const protocol::Envelope& e, const std::string& line);
  void HandleSignal(int sig);
  void HandleKey(char c);
  bool JobDone() const;

  // ----- commands to the helper
  void send(std::string_view type, const json::Encodable& data);
  void RequestCancel();
  void SetLimit(int64_t mbps);

  // ----- output for the person
  void say(const std::string& text, bool problem = false);
  void redraw(bool force);
  std::string verb() const;

  // References: the caller keeps both alive for the Session's lifetime, as RunHost does.
  const Options& o_;
  const HostEnvironment& env_;
  std::string jobId_;
  // The event type the helper answers the transfer command with; MakeTransferCommand passes it
  // along.
  std::string responseEvent_ = "tandrel-response";
  // Known in advance only for a conform download; otherwise taken from the response's logPath.
  std::string logFile_;
  Output output_;
  Style style_;
  std::optional<Child> child_;
  LineBuffer out_, err_;
  // Set false once a stream ends, so pump stops polling it.
  bool outOpen_ = false, errOpen_ = false;
  std::deque<std::string> helperLog_;  // the helper's last log lines, for a failure report
  std::unique_ptr<KeyInput> keys_;
  std::unique_ptr<LiveArea> live_;
  JobView view_;

  bool awake_ = false;
  // While probing_ is set, a notice counts as the probe's answer and is neither shown nor
  // recorded.
  bool probing_ = false, probeAnswered_ = false;
  bool commandSent_ = false;
  std::optional<protocol::ResponseEvent> response_;
  std::vector<protocol::Message> notices_;
  std::optional<std::string> refusal_;  // why the command could not run
  std::optional<Clock::time_point> refusedAt_;
  bool helperGone_ = false;
  // canceling_ is set by the first cancel request. hardStop_ is set only by a signal that comes
  // after the command was sent and while canceling.
  bool canceling_ = false, canceledByUser_ = false, hardStop_ = false;
  // The cancel is sent again at most once, on the response or on the first job progress.
  bool resentCancel_ = false;
  Clock::time_point cancelDeadline_{};
  int64_t limit_ = 0;
  Clock::time_point started_ = Clock::now();
  // lastDraw_ starts at the epoch, so the first redraw is never throttled.
  Clock::time_point lastDraw_{}, lastPlainProgress_ = Clock::now();
  bool dirty_ = false;
  bool finishing_ = false;  // the last drawing of the block: no key hints
};

// kDownload and kNone both fall to "Downloading".
std::string Session::verb() const {
  switch (o_.command) {
    case Command::kUpload:
      return "Uploading";
    case Command::kConform:
      return "Conforming";
    default:
      return "Downloading";
  }
}

// In live mode every text, problem or not, goes above the block. Otherwise problems, and every
// text in JSON mode, go to stderr, so in JSON mode stdout carries only event lines.
void Session::say(const std::string& text, bool problem) {
  if (output_ == Output::kLive && live_) {
    live_->Above(text);
    return;
  }
  WriteAll(problem || output_ == Output::kJson ? 2 : 1, text + "\n");
}

// Dropped silently once the helper is gone; a failed write marks it gone, which ends the loop.
void Session::send(std::string_view type, const json::Encodable& data) {
  if (!child_ || helperGone_) return;
  if (!child_->WriteLine(protocol::EncodeMessage(type, data))) helperGone_ = true;
}

// Returns an exit status to stop the run, or nullopt to go on.
std::optional<int> Session::start() {
  auto child = Child::Start(env_.helperPath, kSecretVariables);
  if (!child) {
    say("tandrel: " + Shown(child.error().Message()), true);
    return kExitFailed;
  }
  child_.emplace(std::move(*child));
  outOpen_ = errOpen_ = true;
  send(protocol::kWakeup, protocol::StartupPayload{StartPreferences(o_, env_, limit_), env_.version});
  if (!WaitUntilDone([&] { return awake_; }, Clock::now() + kAwakeWait)) {
    // A Ctrl-C before the command makes WaitUntilDone give up; this tells that apart from a helper
    // that never woke.
    if (canceledByUser_) return kExitCanceled;
    say("tandrel: the helper " + Shown(env_.helperPath) + " did not start", true);
    for (const auto& line : helperLog_) say("  " + Shown(line), true);
    return kExitFailed;
  }
  // Credentials go only after the awake event, and only when there is a token to send.
  if (!env_.token.empty() || !env_.refreshToken.empty()) {
    send(protocol::kCredentials, protocol::CredentialsPayload{env_.token, env_.refreshToken});
  }
  return std::nullopt;
}

// Unknown commands are dropped by the helper without a word. A transfer command sent without a
// payload is answered with a notice by a helper that knows it, so that answer (or its absence)
// tells whether the command is there. The download command is always there.
std::optional<int> Session::probe() {
  const char* type = o_.command == Command::kUpload    ? protocol::kUploadPaths
                     : o_.command == Command::kConform ? protocol::kConformDownload
                                                       : nullptr;
  if (!type) return std::nullopt;
  probing_ = true;
  // The probe carries no payload, so it goes through WriteLine directly rather than send.
  if (!child_->WriteLine(protocol::EncodeMessage(type))) helperGone_ = true;
  // E.g. probeSeconds 1.5 gives a deadline 1500 ms ahead.
  auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o_.probeSeconds * 1000));
  bool answered = WaitUntilDone([&] { return probeAnswered_; }, deadline);
  probing_ = false;
  if (answered) return std::nullopt;
  if (canceledByUser_) return kExitCanceled;
  // Run reports a helper that is gone.
  if (helperGone_) return std::nullopt;  // reported by the caller
  say(Sprintf("tandrel: this tandrel-transfer does not support %s yet (it did not answer "
              "\"%s\")",
              std::string(CommandName(o_.command)).c_str(), type),
      true);
  return kExitUnsupported;
}

void Session::SendCommand() {
  // The helper names the log it opened in its answer (a name another run took is numbered).
  // A conform download has no answer: its log's name holds the job ID, so no other run takes it.
  const std::string jobName = EffectiveJobName(o_);
  // A conform log name ends with the part of the job ID after its last '-'. With no '-', rfind
  // gives npos, npos + 1 wraps to 0, and the whole ID is used.
  std::string logName = o_.command == Command::kConform
                            ? LogFileName(jobName, jobId_.substr(jobId_.rfind('-') + 1))
                            : LogFileName(jobName);
  if (o_.command == Command::kConform) logFile_ = (fs::path(LogDir(o_, env_)) / logName).string();
  TransferCommand command = MakeTransferCommand(o_, env_, jobId_, responseEvent_, logName);
  // With no command type nothing is sent, yet the run goes on as though it had been.
  if (command.type) send(command.type, command.data);
  std::string startLine;
  switch (o_.command) {
    case Command::kDownload:
      startLine = "Downloading \"" + jobName + "\" to " + Destination(o_);
      break;
    case Command::kUpload:
      startLine = "Uploading \"" + jobName + "\" to folder " + o_.folder;
      break;
    case Command::kConform:
      startLine = "Conforming " + Absolute(o_.operands[0]) + " from folder " + o_.folder + " to " +
                  Destination(o_);
      break;
    case Command::kNone:
      break;
  }
  commandSent_ = true;
  // Restarted here, so the report's duration leaves out startup and the probe.
  started_ = Clock::now();
  if (output_ != Output::kJson && o_.verbosity >= 0) {
    say(Shown(startLine) + (output_ == Output::kPlain ? " (job " + jobId_ + ")" : ""));
  }
  if (output_ == Output::kLive) {
    // The block and the key input exist only from here on, so every earlier text is written as
    // plain lines.
    live_ = std::make_unique<LiveArea>(1);
    if (env_.stdinTerminal) keys_ = std::make_unique<KeyInput>();
    redraw(true);
  }
}

// Checked in order: a gone helper or a hard stop ends at once, then a cancel past its deadline,
// then a refusal, then the normal end.
bool Session::JobDone() const {
  if (helperGone_ || hardStop_) return true;
  auto now = Clock::now();
  if (canceling_ && now >= cancelDeadline_) return true;
  bool jobRunning = view_.started() && !view_.finished();
  if (refusedAt_) {
    // A refusal is followed by its notice; a job that runs after all is followed to its end.
    bool settled = !notices_.empty() || now >= *refusedAt_ + kRefusalGrace;
    // E.g. refused at time t with no notice: done at t + 2 s, unless a job has started and not
    // finished.
    return settled && !jobRunning;
  }
  // Downloads and uploads also wait for their answer, which may come after the last progress.
  return view_.finished() && (o_.command == Command::kConform || response_);
}

// Returns true only when done() holds, and false on a gone helper, a hard stop, a Ctrl-C before
// the command, or the deadline. Each pump is told to wake by the nearest pending timer, so the
// cancel deadline, the refusal grace, a throttled redraw and plain progress are acted on in time.
bool Session::WaitUntilDone(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (helperGone_ || hardStop_ || (canceledByUser_ && !commandSent_)) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto until = deadline;
    if (canceling_) until = std::min(until, cancelDeadline_);
    if (refusedAt_) until = std::min(until, *refusedAt_ + kRefusalGrace);
    if (dirty_ && output_ == Output::kLive) until = std::min(until, lastDraw_ + kRedrawEvery);
    if (output_ == Output::kPlain && o_.verbosity > 0 && commandSent_) {
      until = std::min(until, lastPlainProgress_ + kPlainProgressEvery);
    }
    pump(until);
  }
}

void Session::pump(Clock::time_point deadline) {
  std::vector<pollfd> fds;
  auto add = [&](int fd) {
    fds.push_back({fd, POLLIN, 0});
    return fds.size() - 1;
  };
  size_t sigIdx = add(g_signalPipe[0]);
  size_t outIdx = outOpen_ ? add(child_->StdoutFd()) : SIZE_MAX;
  size_t errIdx = errOpen_ ? add(child_->StderrFd()) : SIZE_MAX;
  size_t keyIdx = keys_ && keys_->active() ? add(0) : SIZE_MAX;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The added 1 ms keeps poll from waking just short of the deadline and spinning. The upper clamp
  // makes the loop check its conditions at least once a second, and a passed deadline gives 0, a
  // poll that doesn't block.
  int timeout = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000));
  int n = poll(fds.data(), fds.size(), timeout);
  if (n > 0) {
    // Signals are handled before the helper's lines read in the same round.
    if (fds[sigIdx].revents & POLLIN) {
      unsigned char sigs[16];
      ssize_t got = read(g_signalPipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i) HandleSignal(sigs[i]);
    }
    if (errIdx != SIZE_MAX && fds[errIdx].revents) {
      errOpen_ = err_.ReadFrom(child_->StderrFd());
      while (auto line = err_.Next()) {
        helperLog_.push_back(*line);
        if (helperLog_.size() > kKeptHelperLog) helperLog_.pop_front();
        if (o_.verbosity > 0) say("helper: " + Shown(*line), true);
      }
    }
    if (outIdx != SIZE_MAX && fds[outIdx].revents) {
      outOpen_ = out_.ReadFrom(child_->StdoutFd());
      while (auto line = out_.Next()) HandleLine(*line);
      // At the end of stdout, a last line without a line end is still handled, and then the helper
      // counts as gone.
      if (!outOpen_) {
        if (auto rest = out_.Rest()) HandleLine(*rest);
        helperGone_ = true;
      }
    }
    if (keyIdx != SIZE_MAX && fds[keyIdx].revents) {
      char keys[16];
      ssize_t got = read(0, keys, sizeof keys);
      for (ssize_t i = 0; i < got; ++i) HandleKey(keys[i]);
      // A read of 0 means stdin ended, so keys stop being polled; a read error is ignored.
      if (got == 0) keys_.reset();
    }
  }
  auto now = Clock::now();
  if (output_ == Output::kLive) redraw(false);
  // Counted as done: verified, complete, error and canceled files, out of the job's total.
  if (output_ == Output::kPlain && o_.verbosity > 0 && commandSent_ && view_.started() &&
      now >= lastPlainProgress_ + kPlainProgressEvery) {
    lastPlainProgress_ = now;
    const auto& job = view_.job();
    double rate = job.transferRate ? job.transferRate->bytesPerSecond : 0;
    say(Sprintf("progress %s  %s / %s  %s  files %lld/%lld",
                FormatPercent(job.bytes, job.totalBytes).c_str(), FormatSize(job.bytes).c_str(),
                FormatSize(job.totalBytes).c_str(), FormatRate(rate).c_str(),
                static_cast<long long>(job.stats.Verified + job.stats.Complete +
                                       job.stats.Error + job.stats.Canceled),
                static_cast<long long>(job.stats.Total)));
  }
}

void Session::HandleLine(const std::string& line) {
  auto event = protocol::ParseEventLine(line);
  if (!event) {
    // A diagnostic line of the helper, not an event.
    if (o_.verbosity > 0) say("helper: " + Shown(line), true);
    return;
  }
  HandleEvent(*event, line);
}

void Session::HandleEvent(const protocol::Envelope& e, const std::string& line) {
  // Any notice during the probe ends it and is swallowed: not shown and not written as JSON.
  if (e.type == protocol::kMessage && probing_) {
    // The answer to the command check, not to anything the user asked for.
    probeAnswered_ = true;
    return;
  }
  if (output_ == Output::kJson) {
    // The helper's events come unchanged; its writer escapes every control character. A line
    // that holds one raw all the same (another helper) is written again by our writer, which
    // escapes them: the same JSON, safe on a terminal.
    WriteAll(1, (EscapeControls(line) == line ? line : json::Encode(e)) + "\n");
  }
  if (e.type == protocol::kAwake) {
    awake_ = true;
  } else if (e.type == protocol::kMessage) {
    protocol::Message notice;
    (void)json::DecodeValue(e.data, notice);
    notices_.push_back(notice);
    if (output_ != Output::kJson) {
      say("tandrel: " + Shown(notice.Title) + ": " + Shown(TrimEnd(notice.Text)), true);
    }
    // A conform download answers only with notices when it cannot start.
    if (o_.command == Command::kConform && commandSent_ && !view_.started() && !refusal_) {
      refusal_ = TrimEnd(notice.Text);
      refusedAt_ = Clock::now();
    }
  } else if (e.type == responseEvent_ && commandSent_) {
    protocol::ResponseEvent r;
    (void)json::DecodeValue(e.data, r);
    response_ = r;
    if (r.logPath) logFile_ = *r.logPath;
    bool planned = r.paths && !r.paths->empty();
    // A failed download that planned paths is not a refusal: its job runs and reports its own
    // failures.
    if (r.failed() && !(o_.command == Command::kDownload && planned)) {
      // The helper's last notice is preferred to the response's error text.
      refusal_ = notices_.empty() ? r.ErrorText() : TrimEnd(notices_.back().Text);
      refusedAt_ = Clock::now();
    } else if (o_.command == Command::kDownload && !planned && !r.failed()) {
      // Nothing was found to download (unknown IDs are named in the job log).
      refusal_ = "nothing to download; the job log names what was not found";
      refusedAt_ = Clock::now();
    }
    if (canceling_ && !resentCancel_) {
      // A cancel sent while the job was still being planned may have come before the job.
      resentCancel_ = true;
      RequestCancel();
    }
  } else if (e.type == protocol::kJobProgress) {
    protocol::JobEvent job;
    (void)json::DecodeValue(e.data, job);
    bool first = !view_.started();
    if (view_.OnJob(job)) {
      dirty_ = true;
      // A cancel requested before the job existed is sent again once the job first reports.
      if (first && canceling_ && !resentCancel_) {
        resentCancel_ = true;
        RequestCancel();
      }
    }
  } else if (e.type == protocol::kTrackFileProgress) {
    protocol::FileEvent file;
    (void)json::DecodeValue(e.data, file);
    if (const FileRow* row = view_.OnFile(file)) {
      // Plain output shows every outcome unless quieted; live output hides verified files unless
      // verbose; JSON shows none, its events having been written already.
      bool show = output_ == Output::kPlain ? o_.verbosity >= 0
                  : output_ == Output::kLive ? (row->state != "verified" || o_.verbosity > 0)
                                             : false;
      if (show) say(OutcomeLine(view_, *row, style_));
    }
    // Set even without an outcome, since the file's progress changed.
    dirty_ = true;
  }
}

void Session::HandleSignal(int sig) {
  if (sig == SIGWINCH) {
    if (output_ == Output::kLive) style_.width = TerminalWidth(1);
    dirty_ = true;
    return;
  }
  // Before the command, hardStop_ stays false and canceledByUser_ alone makes WaitUntilDone give
  // up; after it, a second signal sets hardStop_.
  if (canceling_ || !commandSent_) {
    // A second Ctrl-C, or one before the transfer started: stop at once.
    canceledByUser_ = true;
    hardStop_ = commandSent_;
    return;
  }
  canceledByUser_ = true;
  // The first signal after the command asks the helper to cancel and keeps waiting for it.
  RequestCancel();
}

void Session::RequestCancel() {
  // The deadline is set only on the first request, so a resent cancel keeps the original 30 s.
  if (!canceling_) {
    canceling_ = true;
    cancelDeadline_ = Clock::now() + kCancelWait;
    if (output_ == Output::kPlain && o_.verbosity >= 0) say("canceling...");
  }
  // Uploads use the upload cancel; downloads and conform downloads both use the download cancel.
  send(o_.command == Command::kUpload ? protocol::kCancelUploadJobs : protocol::kCancelDownloadJobs,
       protocol::CancelJobs{jobId_});
  dirty_ = true;
}

void Session::SetLimit(int64_t mbps) {
  // A negative value becomes 0, which means unlimited.
  limit_ = std::max<int64_t>(0, mbps);
  send(protocol::kSetTransferBandwidth, Bandwidth(o_, limit_));
  dirty_ = true;
}

void Session::HandleKey(char c) {
  switch (c) {
    case '+':
    case '=':
      // Doubling applies only to a set limit; unlimited stays unlimited.
      if (limit_ > 0) SetLimit(limit_ * 2);
      break;
    case '-':
    case '_': {
      if (limit_ > 0) {
        SetLimit(std::max<int64_t>(1, limit_ / 2));
      } else {
        // From unlimited: half of what moves now.
        const auto& rate = view_.job().transferRate;
        // Bytes per second divided by 125000 gives Mbit/s: 25,000,000 B/s is 200 Mbit/s, so the
        // limit becomes 100. With no rate, or under 2 Mbit/s, the limit becomes 1.
        double mbps = rate ? rate->bytesPerSecond / 125000 : 0;
        SetLimit(std::max<int64_t>(1, static_cast<int64_t>(mbps / 2)));
      }
      break;
    }
    case 'u':
    case 'U':
      SetLimit(0);
      break;
    case 'c':
    case 'C':
    case 'q':
      // Keys only ever ask for a cancel, never a hard stop, and pressing them again sends nothing
      // more.
      canceledByUser_ = true;
      if (!canceling_) RequestCancel();
      break;
    default:
      break;
  }
}

void Session::redraw(bool force) {
  // force skips both the change check and the throttle.
  if (!live_ || (!dirty_ && !force)) return;
  auto now = Clock::now();
  if (!force && now < lastDraw_ + kRedrawEvery) return;
  lastDraw_ = now;
  dirty_ = false;
  LiveState state;
  state.verb = verb();
  state.limitText = limit_ > 0 ? Sprintf("%lld Mbit/s", static_cast<long long>(limit_))
                               : "unlimited";
  // The final drawing shows neither the cancel marker nor the key hints.
  state.canceling = canceling_ && !finishing_;
  state.keys = keys_ && keys_->active() && !finishing_;
  live_->Draw(LiveLines(view_, state, style_));
}

int Session::finish() {
  double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  finishing_ = true;
  // The block is finished and the keyboard restored before any report, so the report prints below
  // the block.
  if (live_) {
    redraw(true);
    live_->Finish();
  }
  if (keys_) keys_->Restore();
  Outcome outcome = JudgeRun({.hardStop = hardStop_,
                              .refused = refusal_.has_value(),
                              .jobFinished = view_.finished(),
                              .canceling = canceling_,
                              .canceledByUser = canceledByUser_,
                              .job = view_.job()});
  const int status = outcome.status;
  switch (outcome.ending) {
    case Ending::kStopped:
      say("tandrel: stopped; the helper ends with this process", true);
      break;
    case Ending::kRefused:
      if (output_ != Output::kJson) {
        // The helper's notice, when there was one, has been shown already.
        if (notices_.empty()) say("tandrel: " + Shown(*refusal_), true);
        if (!logFile_.empty() && fs::exists(logFile_)) {
          say("tandrel: job log: " + Shown(logFile_), true);
        }
      }
      break;
    case Ending::kFinished:
      break;
    case Ending::kCancelUnconfirmed:
      say("tandrel: the helper did not confirm the cancel in time", true);
      break;
    case Ending::kHelperEnded:
      say("tandrel: the helper ended unexpectedly", true);
      for (const auto& line : helperLog_) say("  " + Shown(line), true);
      break;
  }
  // A refused command registers no files; a job with files is judged by its files.
  const bool refused = refusal_ && view_.job().stats.Total == 0;
  if (view_.finished() && !refused && output_ != Output::kJson) {
    ReportInput in;
    std::string name = view_.job().jobName.empty() ? EffectiveJobName(o_) : view_.job().jobName;
    std::string noun = verb() == "Uploading" ? "Upload" : verb() == "Conforming" ? "Conform"
                                                                                 : "Download";
    in.title = noun + " \"" + name + "\"";
    // Taken from the judged status, not from the flag alone.
    in.canceledByUser = status == kExitCanceled;
    in.seconds = seconds;
    // The job log supplies the failure reasons and the resume line; if it can't be opened, the
    // report has none of them and no log path.
    std::ifstream log;
    if (!logFile_.empty()) log.open(logFile_);
    if (log) {
      std::stringstream text;
      text << log.rdbuf();
      const std::string content = text.str();
      in.reasons = FailureReasons(content);
      if (auto resumed = ResumedFrom(content)) {
        in.resumed = resumed->line;
        in.reusedBytes = resumed->bytes;
      }
      in.logPath = logFile_;
    }
    std::string report;
    for (const auto& line : ReportLines(view_, in, style_)) report += line + "\n";
    report.pop_back();
    say(report);
  }
  if (child_) {
    child_->CloseInput();
    // Input is closed first. The helper is killed unless it has already closed its stdout, and
    // always on a hard stop; Wait then collects it.
    if (!helperGone_ || hardStop_) child_->Kill();
    child_->Wait();
  }
  return status;
}

int Session::Run() {
  InstallSignals();
  // start and probe return a status only when the run must end there.
  if (auto status = start()) return *status;
  if (auto status = probe()) return *status;
  if (helperGone_) {
    say("tandrel: the helper ended unexpectedly", true);
    for (const auto& line : helperLog_) say("  " + Shown(line), true);
    return kExitFailed;
  }
  SendCommand();
  WaitUntilDone([&] { return JobDone(); }, Clock::time_point::max());
  return finish();
}

}  // namespace

// C0 controls, DEL and :/\"<>|?* become '-'; bytes from 0x80 up are kept, so UTF-8 names pass.
// Trailing spaces and dots go, and an empty result becomes "Untitled". E.g. "a/b. " becomes "a-b",
// then the time, the suffix if any, and ".log".
std::string LogFileName(const std::string& jobName, const std::string& suffix) {
  std::string name;
  for (unsigned char c : jobName) {
    bool unsafe = c < 0x20 || c == 0x7f || std::string_view(":/\\\"<>|?*").find(static_cast<char>(c)) !=
                                                std::string_view::npos;
    name += unsafe ? '-' : static_cast<char>(c);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) name = "Untitled";
  return name + " " + FormatFileTime(std::chrono::system_clock::now()) +
         (suffix.empty() ? "" : " " + suffix) + ".log";
}

int RunHost(const Options& options, const HostEnvironment& env) {
  Session session(options, env);
  return session.Run();
}

}  // namespace tandrel::cli
