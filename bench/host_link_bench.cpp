// The host link's send path: events encoded per second as the send task writes them, alone and
// through the channel's single send task into a pipe that a reader thread drains; and the
// in-process cost of dispatching one small line. bench/host_link.sh measures the real binary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/ipc.h"
#include "common/json.h"

namespace tandrel {
namespace {

// The shape of a "track-file-progress" event: eight members, texts, numbers, a time.
struct FileProgressEvent {
  std::string JobID = "3f1c7d2e-9a4b-4c1e-8f7a-2b6d5e4c3a21";
  std::string AssetID = "a9d031a7-5b2c-4e8f-9d1a-7c6b5a4f3e2d";
  int64_t Bytes = 734003200;
  SystemTime Timestamp = std::chrono::system_clock::now();
  std::string TransferType = "download";
  bool IsFolder = false;
  std::string Path = "/Users/editor/Projects/Spring Campaign/Reel 03/A012_C004_0611XY.mov";
  std::string State = "downloading";

  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("assetId", AssetID);
    v("bytes", Bytes);
    v("timestamp", Timestamp);
    v("transferType", TransferType);
    v("isFolder", IsFolder);
    v("path", Path);
    v("state", State);
  }
};

// What the send task does per event: take the value (copied into the queue's record) and write
// the envelope line.
void BM_EncodeEvent(benchmark::State& state) {
  FileProgressEvent event;
  std::string line;
  for (auto _ : state) {
    json::Encodable data(event);
    line.clear();
    json::Writer w(line);
    w.BeginObject();
    w.Key("type");
    w.String("track-file-progress");
    w.Key("data");
    data.EncodeTo(w);
    w.EndObject();
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_event"] = static_cast<double>(line.size());
}
BENCHMARK(BM_EncodeEvent);

// Send through the channel: the caller hands the event over, the send task encodes and writes it
// to a pipe, a reader thread drains the pipe. The channel lives for the process, like the real one.
void BM_SendEventToPipe(benchmark::State& state) {
  static int fds[2] = {-1, -1};
  static std::shared_ptr<bridge::IPC> ipc = [] {
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::thread([] {
      char buf[1 << 16];
      while (::read(fds[0], buf, sizeof buf) > 0) {
      }
    }).detach();
    return bridge::NewCustom(-1, fds[1]);
  }();
  FileProgressEvent event;
  for (auto _ : state) {
    ipc->Send("track-file-progress", event);
  }
  state.SetItemsProcessed(state.iterations());
}
// CPU is that of the whole process (sender, send task and drain thread); rates are by wall time.
BENCHMARK(BM_SendEventToPipe)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->Threads(64);

// Decoding one small line of a type with no handler, the reader task's share of each line.
void BM_DispatchUnhandledLine(benchmark::State& state) {
  static auto ipc = bridge::NewCustom(-1, -1);
  const std::string line =
      R"({"type":"noop","data":{"jobId":"3f1c7d2e-9a4b-4c1e-8f7a-2b6d5e4c3a21","index":7}})"
      "\n";
  for (auto _ : state) {
    auto err = ipc->Dispatch(line);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchUnhandledLine);

}  // namespace
}  // namespace tandrel

BENCHMARK_MAIN();
