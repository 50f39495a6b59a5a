// Life-cycle states of files, folders and parts, and the transfer direction.
//
// State values are ordered and compared numerically: below Complete an item is still active;
// Complete and above (complete, verified, error, canceled) it is finished; PartsComplete to
// Verified mean that every part of a file is done. The text and JSON form of a state is its name;
// any value outside 1..9 reads "Unknown state". Pure values: safe to use from any task.
#pragma once

#include <string_view>

#include "common/json.h"

namespace tandrel::transfer {

enum class State : int {
  Pending = 1,
  Started = 2,
  Uploading = 3,
  Downloading = 4,
  PartsComplete = 5,
  Complete = 6,
  Verified = 7,
  Error = 8,
  Canceled = 9,
};

// "pending", "started", ... or "Unknown state".
std::string_view ToString(State s);

// Finished: complete, verified, error or canceled.
constexpr bool IsFinished(State s) { return s >= State::Complete; }
// Every part of the file is done (parts-complete, complete, verified).
constexpr bool IsAllPartsDone(State s) { return s >= State::PartsComplete && s <= State::Verified; }

void EncodeJson(json::Writer& w, State s);
// Accepts a JSON string naming one of the nine states; anything else leaves `s` unchanged and is
// not an error.
void DecodeJson(const json::Value& j, State& s, json::Decoder& d);

// The direction of a job, file or manager; its text and JSON form are "upload" and "download".
enum class TransferType { Upload, Download };

std::string_view ToString(TransferType t);
void EncodeJson(json::Writer& w, TransferType t);
// "upload" or "download"; any other value leaves `t` unchanged.
void DecodeJson(const json::Value& j, TransferType& t, json::Decoder& d);

}  // namespace tandrel::transfer
