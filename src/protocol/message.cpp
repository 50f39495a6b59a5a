/*
 * Builds the protocol's one-line JSON envelopes and reads one back; the string overloads wrap the
 * writer form, and parsing rejects any line that is not an object with a non-empty "type".
 */
#include "protocol/message.h"

namespace tandrel::protocol {

void EncodeMessage(json::Writer& w, std::string_view type, const json::Encodable& data) {
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("data");
  data.EncodeTo(w);
  w.EndObject();
}

std::string EncodeMessage(std::string_view type, const json::Encodable& data) {
  std::string out;
  json::Writer w(out);
  EncodeMessage(w, type, data);
  return out;
}

std::string EncodeMessage(std::string_view type) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.EndObject();
  return out;
}

std::optional<Envelope> ParseEventLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Envelope e;
  // A failed decode or an empty "type" marks a diagnostic line, not an event.
  if (!json::DecodeValue(*parsed, e) || e.type.empty()) return std::nullopt;
  return e;
}

}  // namespace tandrel::protocol
