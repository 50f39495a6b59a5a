// IPC: the host message channel on the process's standard input and output.
//
// The reader task reads the input in 4096-byte reads, splits it at line feeds (a line longer
// than kMaxLineBytes is dropped) and dispatches each line: the line's JSON object names a "type", and every
// handler registered for that type runs with the raw "data" on a task of its own, in order of
// registration. Lines that are not one JSON object, or lack a non-empty string "type", are
// dropped; so are types nobody registered. When the input ends (after dispatching a last
// unterminated piece) the channel finishes what is under way, bounded by kEndOfInputWait: the
// handlers of lines already read (a cancel the host wrote just before closing takes effect), then
// the work registered with AtEndOfInput (an upload's clean-up at the service), then the writing
// of every event sent so far (a host may read after closing its input). Transfers are not
// waited for. Then it calls its end-of-input action, which by default ends the process with
// status 3.
//
// Send hands an event to the single send task, which writes it as one compact line
// {"type":...,"data":...}; Send returns once the send task has taken the event. The send task
// takes every event waiting at that moment and writes their lines in one write. Events and
// diagnostic lines (WriteStdoutLine) are written under one output mutex, so lines never mix.
//
// On, Send, Dispatch and AtEndOfInput may be called from any task; the handler table is guarded by the
// channel's mutex, which is held while handlers are started but never while they run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tandrel::bridge {

// A command handler: receives the raw JSON text of the message's "data" (empty when absent).
using Handler = std::function<void(const json::RawJson& data)>;

// Work to finish when the input ends: waits for it, giving up at the deadline (real time).
using EndOfInputWait = std::function<void(std::chrono::steady_clock::time_point deadline)>;

// How long the end of the input waits for handlers under way and registered work, in all.
inline constexpr std::chrono::seconds kEndOfInputWait{30};

class IPC {
 public:
  virtual ~IPC() = default;
  // Hands the line's "data" to each handler of its "type", each on a task of its own. Fails for a
  // line that is no message; a type nobody handles is dropped without an error.
  virtual Result<void> Dispatch(std::string_view line) = 0;
  virtual void On(const std::string& type, Handler handler) = 0;
  virtual void Send(std::string type, json::Encodable data) = 0;
  // Registers work the end of the input waits for (after the handlers under way).
  virtual void AtEndOfInput(EndOfInputWait wait) = 0;
};

// Registers the first handlers; runs before the reader task starts, so that no line that the
// host writes at once can arrive before its handler exists.
using Setup = std::function<void(const std::shared_ptr<IPC>&)>;

// The channel on standard input and output.
std::shared_ptr<IPC> New(const Setup& setup);

// The channel on the given descriptors. `inFd` < 0 means no input (no reader task). `onEnd` runs
// on the reader task when the input has ended and the wait for work under way is over; by
// default it ends the process with status 3.
// An input line longer than this is dropped (one diagnostic line on the output says so) and
// reading goes on at the next line feed, so a host that never ends a line cannot make the
// helper's memory grow without end.
inline constexpr size_t kMaxLineBytes = 64 << 20;

std::shared_ptr<IPC> NewCustom(int inFd, int outFd, std::function<void()> onEnd = nullptr,
                               const Setup& setup = nullptr, size_t maxLineBytes = kMaxLineBytes);

// Writes one plain-text diagnostic line (a line feed is added) to standard output in one write,
// never inside an event line.
void WriteStdoutLine(std::string_view text);

}  // namespace tandrel::bridge
