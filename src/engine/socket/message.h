// Message: one Phoenix channel message of the realtime link, and its wire form.
//
// On the wire (serializer 2.0.0) every message is one websocket text message holding a JSON array
// of five elements: [join_ref, ref, topic, event, payload]. Outgoing messages carry their payload
// as a value to encode; incoming ones keep it as the raw JSON text received, which each receiver
// decodes into the form it expects.
//
// AtomicRef numbers the Outgoing messages of one client and all its channels: NextRef returns
// 1, 2, 3, ... and never the same number twice, from any task.
//
// Messages are plain values; the counter is atomic. Everything here may be used from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tandrel::socket {

struct Message {
  int64_t Ref = 0;      // this message's reference; 0 when none
  int64_t JoinRef = 0;  // the reference of its channel's join; 0 when none
  std::string Topic;
  std::string Event;
  json::Encodable Payload;   // Outgoing: encoded when sent (null by default)
  json::RawJson RawPayload;  // incoming: the payload's text exactly as received

  // [JoinRef, Ref, Topic, Event, Payload]; references are numbers, 0 when unset.
  std::string MarshalJSON() const;
  // Reads the five elements into JoinRef, Ref, Topic, Event and RawPayload. A null reference
  // stays 0; missing trailing elements stay empty and extra ones are ignored. Errors (also
  // written to the process log): the text is not a JSON array, a reference is not an integer,
  // the topic or the event is not a string. The error texts never quote the message.
  Result<void> UnmarshalJSON(std::string_view text);
  // "{event | ref: 1 | joinRef: 1 | topic: t | raw: {...}}"
  std::string String() const;
};

class AtomicRef {
 public:
  int64_t NextRef() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace tandrel::socket
