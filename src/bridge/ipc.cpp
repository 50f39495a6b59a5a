#include "bridge/ipc.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/task.h"
#include "protocol/message.h"

namespace tandrel::bridge {
namespace {

constexpr size_t kReadBufferSize = 4096;
// The send task writes at most this many events at once and keeps at most this much buffer.
constexpr size_t kMaxEventsPerWrite = 256;
// Events that may wait for the send task before a sender waits: a task that reports often then
// never waits for the send task to wake, and the task writes them in batches.
constexpr size_t kSendBuffer = 4096;
constexpr size_t kKeptBufferSize = 1 << 20;

// Serializes every write to an output descriptor so that lines never mix; a leaf lock.
Mutex& OutputMutex() {
  static Mutex* mu = new Mutex();
  return *mu;
}

void WriteAll(int fd, std::string_view bytes) {
  MutexLock lock(OutputMutex());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line
    bytes.remove_prefix(n);
  }
}

struct InMessage {
  std::string Type;
  json::RawJson Data;
  template <class V>
  void JsonFields(V& v) {
    v("type", Type);
    v("data", Data);
  }
};

struct OutMessage {
  std::string type{};
  json::Encodable data{};
  // Set on a marker, not an event: kept once every event sent before it is written.
  std::shared_ptr<std::promise<void>> written{};
};

class Channel : public IPC, public std::enable_shared_from_this<Channel> {
 public:
  Channel(int outFd, size_t maxLineBytes) : outFd_(outFd), maxLineBytes_(maxLineBytes) {}

  void Start(int inFd, std::function<void()> onEnd, const Setup& setup) {
    auto self = shared_from_this();
    if (setup) setup(self);
    // Both tasks live as long as the process, so they run on threads of their own rather than
    // holding two threads of the task pool forever.
    std::thread([self] { self->RunSendRoutine(); }).detach();
    if (inFd >= 0) {
      std::thread([self, inFd, onEnd = std::move(onEnd)] {
        self->ScanInput(inFd, onEnd);
      }).detach();
    }
  }

  Result<void> Dispatch(std::string_view line) override {
    InMessage msg;
    if (auto r = json::Decode(line, msg); !r) return Fail(r.error());
    if (msg.Type.empty()) return Fail("Malformed incoming json data is missing a 'type' attribute");
    MutexLock lock(mu_);
    auto it = listeners_.find(msg.Type);
    if (it == listeners_.end()) return {};
    auto data = std::make_shared<const json::RawJson>(std::move(msg.Data));
    for (const Handler& h : it->second) {
      handlers_->Add();
      Go([h, data, handlers = handlers_] {
        h(*data);
        handlers->Done();
      });
    }
    return {};
  }

  void AtEndOfInput(EndOfInputWait wait) override {
    MutexLock lock(mu_);
    endWaits_.push_back(std::move(wait));
  }

  void On(const std::string& type, Handler handler) override {
    MutexLock lock(mu_);
    listeners_[type].push_back(std::move(handler));
  }

  void Send(std::string type, json::Encodable data) override {
    sendChannel_.Send(OutMessage{std::move(type), std::move(data)});
  }

 private:
  // Takes every event already waiting (up to a bound) and writes their lines in one call, so a
  // burst from many tasks costs one write rather than one each.
  void RunSendRoutine() {
    std::string lines;
    for (;;) {
      auto batch = sendChannel_.ReceiveMany(kMaxEventsPerWrite);
      if (batch.empty()) return;
      lines.clear();
      for (const OutMessage& msg : batch) {
        if (msg.written) {
          WriteAll(outFd_, lines);
          lines.clear();
          msg.written->set_value();
          continue;
        }
        json::Writer w(lines);
        protocol::EncodeMessage(w, msg.type, msg.data);
        lines += '\n';
      }
      WriteAll(outFd_, lines);
      // A burst of large events must not keep a large buffer for the process's life.
      if (lines.capacity() > kKeptBufferSize) std::string().swap(lines);
    }
  }

  void ScanInput(int fd, const std::function<void()>& onEnd) {
    std::vector<char> buf(kReadBufferSize);
    std::string line;
    bool dropping = false;  // inside a line over the limit: skip to its end
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        // A lasting read failure other than the end of input: read on, without spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (n == 0) {
        if (!line.empty() && !dropping) (void)Dispatch(line);
        FinishWorkUnderWay();
        if (onEnd) {
          onEnd();
        } else {
          std::_Exit(3);
        }
        return;
      }
      const char* p = buf.data();
      const char* end = p + n;
      while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
        const char* stop = nl ? nl + 1 : end;
        if (!dropping && line.size() + static_cast<size_t>(stop - p) > maxLineBytes_) {
          dropping = true;
          line.clear();
          std::string().swap(line);
          WriteAll(outFd_, "Dropped an input line longer than " + std::to_string(maxLineBytes_) +
                               " bytes\n");
        }
        if (!dropping) line.append(p, stop);
        p = stop;
        if (!nl) break;
        if (!dropping) (void)Dispatch(line);
        line.clear();
        dropping = false;
      }
    }
  }

  // Handlers of the lines read so far, then the registered work, then the writing of the events
  // they sent, until kEndOfInputWait passed.
  void FinishWorkUnderWay() {
    const auto deadline = std::chrono::steady_clock::now() + kEndOfInputWait;
    handlers_->WaitUntil(deadline);
    std::vector<EndOfInputWait> waits;
    {
      MutexLock lock(mu_);
      waits = endWaits_;
    }
    for (const auto& wait : waits) wait(deadline);
    // A host that closed its input may still read: the last answers and final reports must
    // not die in the queue with the process. A host that reads nothing cannot hold us past
    // the deadline.
    auto marker = std::make_shared<std::promise<void>>();
    auto written = marker->get_future();
    auto [ctx, cancel] = Context::WithTimeout(
        Context::Background(),
        std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
    if (sendChannel_.Send(*ctx, OutMessage{.written = std::move(marker)})) {
      written.wait_until(deadline);
    }
    cancel();
  }

  const int outFd_;
  const size_t maxLineBytes_;
  // Handlers running; shared with their tasks.
  const std::shared_ptr<WaitGroup> handlers_ = std::make_shared<WaitGroup>();
  Chan<OutMessage> sendChannel_{kSendBuffer};
  Mutex mu_;  // comes before the task pool's lock: handlers are started under it
  std::map<std::string, std::vector<Handler>> listeners_ GUARDED_BY(mu_);
  std::vector<EndOfInputWait> endWaits_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<IPC> NewCustom(int inFd, int outFd, std::function<void()> onEnd,
                               const Setup& setup, size_t maxLineBytes) {
  auto ch = std::make_shared<Channel>(outFd, maxLineBytes);
  ch->Start(inFd, std::move(onEnd), setup);
  return ch;
}

std::shared_ptr<IPC> New(const Setup& setup) {
  return NewCustom(STDIN_FILENO, STDOUT_FILENO, nullptr, setup);
}

void WriteStdoutLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace tandrel::bridge
