#include "common/json.h"

#include <charconv>
#include <cmath>

namespace tandrel::json {

void Writer::String(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  auto flush = [&](size_t i) {
    out_.append(s.substr(run, i - run));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      uint32_t cp;
      size_t len = Utf8Decode(s, i, &cp);
      if (len == 0) {
        flush(i);
        out_ += "\\ufffd";
        run = ++i;
      } else if (cp == 0x2028 || cp == 0x2029 || IsControlCodePoint(cp)) {
        // Line separators break JavaScript readers; C1 and bidirectional controls would act on
        // a terminal that shows the events (`tandrel --json`). Escaped, the text is the same.
        flush(i);
        out_ += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out_ += hex[(cp >> shift) & 0xF];
        run = i += len;
      } else {
        i += len;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 0xF];
    }
    run = ++i;
  }
  flush(s.size());
  out_ += '"';
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for these; write null rather than invalid JSON.
    Null();
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Exponents as e-07 become e-7.
    std::string text(buf, r.ptr);
    auto e = text.find('e');
    if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
    out_ += text;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void EncodeJson(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.Null();
      break;
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      w.BeginArray();
      for (const auto& e : v) {
        w.Element();
        EncodeJson(w, e);
      }
      w.EndArray();
      break;
    case Value::value_t::object:  // nlohmann keeps objects sorted by key
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        EncodeJson(w, e);
      }
      w.EndObject();
      break;
    case Value::value_t::binary:
      w.Null();
      break;
  }
}

namespace {

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace

void Decoder::TypeError(const Value& got, const char* want) {
  if (error_) return;
  std::string where;
  for (const auto& p : path) {
    if (!where.empty()) where += '.';
    where += p;
  }
  // Appended piece by piece: GCC 12 takes `literal + std::string` for an overlapping copy
  // (-Wrestrict).
  std::string text = "json: cannot unmarshal ";
  text += TypeName(got);
  if (got.is_number()) text.append(" ").append(got.dump());
  if (!where.empty()) text.append(" into field ").append(where);
  text.append(" of type ").append(want);
  error_ = Error(std::move(text));
}

void DecodeJson(const Value& j, std::string& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_string()) return d.TypeError(j, "string");
  out = j.get_ref<const std::string&>();
}

void DecodeJson(const Value& j, bool& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return d.TypeError(j, "bool");
  out = j.get<bool>();
}

namespace {

template <class T>
void DecodeInteger(const Value& j, T& out, Decoder& d, const char* name) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return d.TypeError(j, name);
    out = static_cast<T>(v);
    return;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return d.TypeError(j, name);
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return d.TypeError(j, name);
      }
    }
    out = static_cast<T>(v);
    return;
  }
  d.TypeError(j, name);
}

}  // namespace

void DecodeJson(const Value& j, int64_t& out, Decoder& d) { DecodeInteger(j, out, d, "int64"); }
void DecodeJson(const Value& j, int32_t& out, Decoder& d) { DecodeInteger(j, out, d, "int"); }
void DecodeJson(const Value& j, uint64_t& out, Decoder& d) { DecodeInteger(j, out, d, "uint64"); }

void DecodeJson(const Value& j, double& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.TypeError(j, "float64");
  out = j.get<double>();
}

void DecodeJson(const Value& j, RawJson& out, Decoder&) {
  // A raw member keeps its value as JSON text, null included.
  out.text = j.dump();
}

void DecodeJson(const Value& j, Value& out, Decoder&) {
  if (j.is_null()) return;
  out = j;
}

void DecodeJson(const Value& j, SystemTime& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_string()) return d.TypeError(j, "time");
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) {
    if (!d.error()) d.TypeError(j, "RFC 3339 time");
    return;
  }
  out = *t;
}

bool NameMatches(std::string_view field, std::string_view member, bool exact) {
  if (field.size() != member.size()) return false;
  if (exact) return field == member;
  for (size_t i = 0; i < field.size(); ++i) {
    unsigned char a = field[i], b = member[i];
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

namespace {

// Deepest nesting accepted: deeper documents would exhaust the stack of recursive walks.
constexpr int kMaxDepth = 1000;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail("json: exceeded max depth");
  // The parser takes a NUL byte for the end of the input and would ignore what follows it; no
  // JSON text holds a raw NUL anyway.
  if (text.find('\0') != std::string_view::npos) return Fail("json: invalid character NUL");
  std::string valid;
  if (!IsValidUtf8(text)) {
    valid = ToValidUtf8(text);
    text = valid;
  }
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Re-parse with exceptions for the parser's own error text.
    try {
      Value ignored = Value::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const Value::exception& e) {
      // The parser quotes the text it last read; that text may hold a secret, so drop it.
      std::string what = e.what();
      if (auto cut = what.find("; last read"); cut != std::string::npos) what.resize(cut);
      if (auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string::npos) {
        what.erase(0, tag + 2);
      }
      return Fail("json: " + what);
    }
    return Fail("json: invalid input");
  }
  return v;
}

}  // namespace tandrel::json
