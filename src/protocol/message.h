// One line of the host protocol: the JSON object {"type":<name>,"data":<payload>}, in both
// directions. The helper writes every event through EncodeMessage; a host writes its commands
// through it too (and a bare {"type":<name>} to ask whether the helper knows a command).
//
// Stateless; any task may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tandrel::protocol {

// Appends {"type":<type>,"data":<data>} (without a line end).
void EncodeMessage(json::Writer& w, std::string_view type, const json::Encodable& data);
std::string EncodeMessage(std::string_view type, const json::Encodable& data);
// {"type":<type>}: a command without a payload.
std::string EncodeMessage(std::string_view type);

// A line read from the helper: its event name and undecoded data.
struct Envelope {
  std::string type;
  json::Value data;
  template <class V>
  void JsonFields(V& v) {
    v("type", type);
    v("data", data);
  }
};

// The event of one line of the helper's standard output; nothing for a diagnostic line (not a
// JSON object, or one without a "type").
std::optional<Envelope> ParseEventLine(std::string_view line);

}  // namespace tandrel::protocol
