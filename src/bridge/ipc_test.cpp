/*
 * Tests the host channel end to end over pipes: Pipes builds a channel whose test side writes the
 * host's input and reads the helper's output, Calls records handler calls under a lock, and each
 * test drives Dispatch, the reader task, the end of input or Send and checks what handlers
 * received and which lines came out. Handlers run on tasks of their own, so tests wait on
 * condition variables with a ten-second bound and sort results where order is not fixed.
 */
#include "bridge/ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task.h"

namespace tandrel::bridge {
namespace {

using namespace std::chrono_literals;

// A channel on two pipes: the test writes the host's input and reads the helper's output.
class Pipes {
 public:
  // With withInput false the channel gets no input descriptor, so no reader task runs and tests
  // call Dispatch themselves; maxLineBytes lets a test use a small limit such as 64.
  explicit Pipes(bool withInput = true, size_t maxLineBytes = kMaxLineBytes)
      : end_(std::make_shared<End>()) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    inWrite_ = in[1];
    outRead_ = out[0];
    // The reader task outlives the test: its end-of-input action holds what it touches.
    ipc_ = NewCustom(withInput ? in[0] : -1, out[1], [end = end_] {
      // Runs on the reader task once the end-of-input wait is over; setting ended under the mutex
      // before notifying lets WaitEnded and Ended see it.
      std::lock_guard lock(end->mu);
      end->ended = true;
      end->cv.notify_all();
    }, nullptr, maxLineBytes);
  }
  // Closing the write end, unless CloseInput already did, is what the reader task sees as the end
  // of input; the other pipe ends stay open.
  ~Pipes() {
    if (inWrite_ >= 0) close(inWrite_);
  }

  IPC& ipc() { return *ipc_; }
  void Write(std::string_view s) {
    ASSERT_EQ(write(inWrite_, s.data(), s.size()), (ssize_t)s.size());
  }
  void CloseInput() {
    close(inWrite_);
    // -1 keeps the destructor from closing the descriptor a second time.
    inWrite_ = -1;
  }
  bool Ended() {
    std::lock_guard lock(end_->mu);
    return end_->ended;
  }
  bool WaitEnded() {
    std::unique_lock lock(end_->mu);
    // False when the end-of-input action has not run within ten seconds.
    return end_->cv.wait_for(lock, 10s, [this] { return end_->ended; });
  }
  // Reads one output line (without its line feed).
  std::string ReadLine() {
    for (;;) {
      // Bytes past the first line feed stay in buffered_ for the next call; at end of output or a
      // read error whatever is buffered is returned, possibly empty.
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(outRead_, chunk, sizeof chunk);
      if (n <= 0) return std::exchange(buffered_, {});
      buffered_.append(chunk, n);
    }
  }

 private:
  int inWrite_ = -1;
  int outRead_ = -1;
  std::string buffered_;
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;  // guarded by mu
  };
  std::shared_ptr<End> end_;
  std::shared_ptr<IPC> ipc_;
};

// Collects handler calls.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> data;
  void Add(const json::RawJson& d) {
    std::lock_guard lock(mu);
    data.push_back(d.text);
    cv.notify_all();
  }
  // Waits up to ten seconds for at least n calls; false on timeout.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return data.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return data.size();
  }
};

TEST(Dispatch, RejectsLinesThatAreNotOneCommand) {
  Pipes p(false);
  Calls calls;
  p.ipc().On("x", [&](const json::RawJson& d) { calls.Add(d); });
  // Each fails to be exactly one JSON object with a non-empty string type: empty, not JSON, two
  // values, no type, an empty type, a numeric type, an array, and an invalid trailing byte.
  const char* bad[] = {
      "",
      "not json",
      R"({"type":"x"} {"type":"x"})",
      R"({"data":{}})",
      R"({"type":""})",
      R"({"type":5})",
      R"(["x"])",
      "{\"type\":\"x\"\xff",
  };
  for (const char* line : bad) {
    EXPECT_FALSE(p.ipc().Dispatch(line).has_value()) << line;
  }
  EXPECT_EQ(p.ipc().Dispatch(R"({"type":""})").error().Message(),
            "Malformed incoming json data is missing a 'type' attribute");
  // Unregistered and differently-cased types are dropped without an error.
  EXPECT_TRUE(p.ipc().Dispatch(R"({"type":"X"})"));
  EXPECT_TRUE(p.ipc().Dispatch(R"({"type":"nobody"})"));
  // Handlers run on tasks of their own, so a short pause gives any wrongly dispatched handler time
  // to run before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.Size(), 0u);
}

TEST(Dispatch, HandsRawDataToEveryHandler) {
  Pipes p(false);
  Calls calls;
  for (int i = 0; i < 10; ++i) p.ipc().On("job", [&](const json::RawJson& d) { calls.Add(d); });
  // The capitalised key "Type" is still taken as the type and "other" is ignored; data arrives as
  // raw text, so it is compared by parsed value.
  EXPECT_TRUE(p.ipc().Dispatch(R"({"Type":"job","data":{"a":[1,2]},"other":1})"));
  ASSERT_TRUE(calls.WaitFor(10));
  for (const auto& d : calls.data)
    EXPECT_EQ(json::Value::parse(d), json::Value::parse(R"({"a":[1,2]})"));

  // Without "data" the handler gets an empty raw value; with null it gets "null".
  Calls one;
  p.ipc().On("bare", [&](const json::RawJson& d) { one.Add(d); });
  EXPECT_TRUE(p.ipc().Dispatch(R"({"type":"bare"})"));
  EXPECT_TRUE(p.ipc().Dispatch(R"({"type":"bare","data":null})"));
  ASSERT_TRUE(one.WaitFor(2));
  // The two handlers run on separate tasks and may finish in either order.
  std::sort(one.data.begin(), one.data.end());
  EXPECT_EQ(one.data, (std::vector<std::string>{"", "null"}));
}

TEST(Reader, DispatchesEveryLineAndTheLastPieceThenEnds) {
  Pipes p;
  Calls calls;
  p.ipc().On("t", [&](const json::RawJson& d) { calls.Add(d); });
  // 100000 bytes span many 4096-byte reads, so the reader must join the pieces into one line.
  std::string big(100000, 'a');
  p.Write("{\"type\":\"t\",\"data\":\"" + big + "\"}\n");
  // The carriage return is trailing whitespace to the JSON decoder, so the data is still 1.
  p.Write("{\"type\":\"t\",\"data\":1}\r\n");
  // Neither "garbage" nor the empty line decodes, so neither reaches a handler.
  p.Write("garbage\n\n");
  // A line written in small pieces.
  for (char c : std::string(R"({"type":"t","data":2})"
                            "\n"))
    p.Write(std::string(1, c));
  p.Write(R"({"type":"t","data":3})");  // no line feed before the end
  // Only the three terminated lines can be dispatched before the input closes; the last piece
  // waits for the end of input.
  ASSERT_TRUE(calls.WaitFor(3));
  p.CloseInput();
  ASSERT_TRUE(p.WaitEnded());
  ASSERT_TRUE(calls.WaitFor(4));
  // Each line's handler runs on a task of its own, so the calls may come in any order.
  std::lock_guard lock(calls.mu);
  std::sort(calls.data.begin(), calls.data.end());
  EXPECT_EQ(calls.data, (std::vector<std::string>{"\"" + big + "\"", "1", "2", "3"}));
}

TEST(Reader, DropsLinesOverTheLimitAndReadsOnAtTheNextLine) {
  Pipes p(true, 64);
  Calls calls;
  p.ipc().On("t", [&](const json::RawJson& d) { calls.Add(d); });
  const std::string fits = R"({"type":"t","data":"ok"})";
  // Over the limit in one write, and over it piece by piece; each is dropped whole.
  p.Write("{\"type\":\"t\",\"data\":\"" + std::string(200, 'x') + "\"}\n" + fits + "\n");
  for (int i = 0; i < 10; ++i) p.Write(R"({"type":"t","data":"long"})");
  p.Write("\n" + fits + "\n");
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(p.ReadLine(), "Dropped an input line longer than 64 bytes");
  EXPECT_EQ(p.ReadLine(), "Dropped an input line longer than 64 bytes");
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.data, (std::vector<std::string>{"\"ok\"", "\"ok\""}));
}

struct Event {
  std::string Name;
  int64_t N = 0;
  template <class V>
  void JsonFields(V& v) {
    v("name", Name);
    v("n", N);
  }
};

TEST(Reader, EndOfInputWaitsForHandlersUnderWayThenForRegisteredWork) {
  Pipes p;
  // started tells the test the handler is running; release holds it there, so the end of input
  // finds it under way.
  std::latch started(1), release(1);
  std::atomic<bool> handlerDone{false}, workSawHandlerDone{false};
  std::atomic<int64_t> workBound{0};
  p.ipc().On("cancel", [&](const json::RawJson&) {
    started.count_down();
    release.wait();
    handlerDone = true;
  });
  p.ipc().AtEndOfInput([&](std::chrono::steady_clock::time_point deadline) {
    workSawHandlerDone = handlerDone.load();
    // Whole seconds left until the deadline; above zero and at most kEndOfInputWait shows the work
    // got the deadline the end of input set.
    workBound = std::chrono::duration_cast<std::chrono::seconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
  });
  // The host writes its last command and closes its end at once.
  p.Write(R"({"type":"cancel"})" "\n");
  p.CloseInput();
  started.wait();
  // Gives the reader time to reach the end of input while the handler is still held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.Ended()) << "a command already read is still being handled";
  release.count_down();
  ASSERT_TRUE(p.WaitEnded());
  EXPECT_TRUE(workSawHandlerDone);
  EXPECT_GT(workBound, 0);
  EXPECT_LE(workBound, kEndOfInputWait.count());
}

TEST(Reader, EventsSentBeforeTheEndOfInputAreWrittenBeforeTheChannelEnds) {
  Pipes p;
  constexpr int kEvents = 5000;  // about 125 KB: more than the pipe holds until the host reads
  p.ipc().On("burst", [&](const json::RawJson&) {
    // Once the pipe and the 4096-event send buffer are full, Send blocks, so the handler stays
    // under way until the test reads.
    for (int i = 0; i < kEvents; ++i) p.ipc().Send("e", nullptr);
  });
  p.Write(R"({"type":"burst"})" "\n");
  p.CloseInput();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(p.Ended()) << "events still queued for a host that reads must hold the end";
  // Reading drains the pipe, so the send task can write the rest and then reach the end marker,
  // which lets the end proceed.
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(p.ReadLine(), R"({"type":"e","data":null})");
  EXPECT_TRUE(p.WaitEnded());
}

TEST(Reader, LinesWrittenBeforeTheChannelStartsReachTheFirstHandlers) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string line = R"({"type":"wakeup","data":{"version":"1"}})"
                     "\n";
  // The line is written and the input closed before the channel exists, so only a handler
  // registered in Setup, which runs before the reader task starts, can receive it.
  ASSERT_EQ(write(in[1], line.data(), line.size()), (ssize_t)line.size());
  close(in[1]);
  Calls calls;
  // The empty end-of-input action keeps the default, which ends the process with status 3, from
  // ending the test run.
  auto ipc = NewCustom(
      in[0], out[1], [] {},
      [&](const std::shared_ptr<IPC>& ch) {
        ch->On("wakeup", [&](const json::RawJson& d) { calls.Add(d); });
      });
  EXPECT_TRUE(calls.WaitFor(1));
}

TEST(Send, WritesCompactLinesThatNeverMix) {
  Pipes p(false);
  p.ipc().Send("awake", std::string());
  EXPECT_EQ(p.ReadLine(), R"({"type":"awake","data":""})");
  p.ipc().Send("e", Event{"<a&b>", 3});
  EXPECT_EQ(p.ReadLine(), R"({"type":"e","data":{"name":"\u003ca\u0026b\u003e","n":3}})");

  // Many senders with long lines, and diagnostic lines in between: every line stays whole.
  constexpr int kSenders = 8, kEach = 50;
  WaitGroup wg;
  wg.Add(kSenders);
  // Lines over 10000 bytes exceed PIPE_BUF, so the host may read a line in parts; each name must
  // still come back at full length.
  std::string payload(10000, 'x');
  for (int s = 0; s < kSenders; ++s) {
    Go([&, s] {
      for (int i = 0; i < kEach; ++i) p.ipc().Send("e", Event{payload, s});
      wg.Done();
    });
  }
  int lines = 0;
  for (; lines < kSenders * kEach; ++lines) {
    std::string line = p.ReadLine();
    auto v = json::Value::parse(line);
    // A line that was cut or mixed with another would fail to parse or give a name of another
    // length.
    ASSERT_EQ(v["data"]["name"].get<std::string>().size(), payload.size());
  }
  // Every line is read before waiting, because senders may block until the test reads.
  wg.Wait();
}

}  // namespace
}  // namespace tandrel::bridge
