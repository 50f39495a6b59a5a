/*
 * Converts a Message to and from its JSON array form. MarshalJSON writes the five elements in
 * order with json::Writer. UnmarshalJSON parses the text, checks the types of the first four
 * elements, and takes the payload's exact source text from ArrayElements, falling back to a fresh
 * dump of the parsed value. Every decoding error is logged before it is returned.
 */
#include "engine/socket/message.h"

#include "common/format.h"
#include "common/log.h"

namespace tandrel::socket {

namespace {

// The byte ranges of the top-level elements of a JSON array text that has already been parsed
// successfully, so only strings and nesting need attention.
std::vector<std::string_view> ArrayElements(std::string_view text) {
  std::vector<std::string_view> out;
  // The text already parsed as an array, so its first '[' opens the outer array.
  size_t i = text.find('[');
  if (i == std::string_view::npos) return out;
  ++i;
  size_t start = i;
  int depth = 0;
  bool inString = false;
  auto push = [&](size_t end) {
    std::string_view e = text.substr(start, end - start);
    while (!e.empty() &&
           (e.front() == ' ' || e.front() == '\t' || e.front() == '\n' || e.front() == '\r')) {
      e.remove_prefix(1);
    }
    while (!e.empty() &&
           (e.back() == ' ' || e.back() == '\t' || e.back() == '\n' || e.back() == '\r')) {
      e.remove_suffix(1);
    }
    // Whitespace-only stretches are skipped, so "[]" yields no elements.
    if (!e.empty()) out.push_back(e);
  };
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 ends the outer array and its last element. For [1, null, "t",
      // "e", {"a":[1,2]}] the fifth element is {"a":[1,2]}.
      if (depth == 0) {
        push(i);
        return out;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      push(i);
      start = i + 1;
    }
  }
  return out;
}

Result<void> DecodeRef(const json::Value& v, const char* name, int64_t& out) {
  // A null leaves `out` as it was, 0 for a fresh Message.
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return Fail(std::string("socket message: the ") + name + " is not an integer");
}

Result<void> DecodeText(const json::Value& v, const char* name, std::string& out) {
  if (!v.is_string()) return Fail(std::string("socket message: the ") + name + " is not a string");
  out = v.get<std::string>();
  return {};
}

}  // namespace

std::string Message::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  w.Element();
  w.Int(JoinRef);
  w.Element();
  w.Int(Ref);
  w.Element();
  w.String(Topic);
  w.Element();
  w.String(Event);
  w.Element();
  Payload.EncodeTo(w);
  w.EndArray();
  return out;
}

Result<void> Message::UnmarshalJSON(std::string_view text) {
  auto fail = [](Error e) -> Result<void> {
    Log("Error decoding socket message: " + e.Message());
    return Fail(std::move(e));
  };
  auto parsed = json::Parse(text);
  if (!parsed) return fail(Error("socket message: " + parsed.error().Message()));
  const json::Value& a = *parsed;
  if (!a.is_array()) return fail(Error("socket message: not an array"));
  // Each element is read only if present, so a shorter array leaves the later fields unchanged.
  if (a.size() > 0) {
    if (auto r = DecodeRef(a[0], "join reference", JoinRef); !r) return fail(r.error());
  }
  if (a.size() > 1) {
    if (auto r = DecodeRef(a[1], "reference", Ref); !r) return fail(r.error());
  }
  if (a.size() > 2) {
    if (auto r = DecodeText(a[2], "topic", Topic); !r) return fail(r.error());
  }
  if (a.size() > 3) {
    if (auto r = DecodeText(a[3], "event", Event); !r) return fail(r.error());
  }
  if (a.size() > 4) {
    auto elements = ArrayElements(text);
    // The cut source text keeps the payload's bytes as sent; dump is used only when fewer than
    // five elements were cut.
    RawPayload.text = elements.size() > 4 ? std::string(elements[4]) : a[4].dump();
  }
  return {};
}

std::string Message::String() const {
  return "{" + Event + " | ref: " + std::to_string(Ref) + " | joinRef: " + std::to_string(JoinRef) +
         " | topic: " + Topic + " | raw: " + RawPayload.text + "}";
}

}  // namespace tandrel::socket
