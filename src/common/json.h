// The JSON layer shared by the host link, the progress records and the service client.
//
// Encoding (json::Encode, json::Writer) writes compact JSON: struct members in declaration order,
// optional members left out when empty, tables with sorted keys, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026, C1 and bidirectional controls (IsControlCodePoint) and U+2028,
// U+2029 as \uXXXX, invalid UTF-8 replaced by U+FFFD, times as RFC 3339 local times.
//
// Decoding (json::Decode) follows the host's conventions: member names match without regard to
// case (an exact match wins), unknown members are ignored, null leaves the target as it was, a
// value of the wrong JSON type fails the decode (the other members are still decoded, so callers
// that ignore the error keep what could be read), RawJson members keep their text undecoded.
// Invalid UTF-8 inside strings is replaced by U+FFFD; anything after the value other than white
// space is an error.
//
// A struct takes part by declaring its members once, for both directions:
//
//   struct Credentials {
//     std::string Token, RefreshToken;
//     template <class V> void JsonFields(V& v) {
//       v("token", Token);
//       v("refreshToken", RefreshToken, json::kOmitEmpty);
//     }
//   };
//
// Other types take part through overloads of EncodeJson(Writer&, const T&), IsEmptyJson(const T&)
// and DecodeJson(const nlohmann::json&, T&, Decoder&). Everything here is stateless and
// thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace tandrel::json {

using Value = nlohmann::json;

// A member kept as raw JSON text; empty text encodes as null.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

inline constexpr int kOmitEmpty = 1;

// ---------------------------------------------------------------------------------------------
// Encoding

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void String(std::string_view s);
  void Int(int64_t v) { out_ += std::to_string(v); }
  void Uint(uint64_t v) { out_ += std::to_string(v); }
  void Double(double v);
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Null() { out_ += "null"; }
  void Raw(std::string_view text) { out_.append(text); }
  void BeginObject() { out_ += '{', first_ = true; }
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    String(key);
    out_ += ':';
  }
  void EndObject() { out_ += '}', first_ = false; }
  void BeginArray() { out_ += '[', first_ = true; }
  void Element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void EndArray() { out_ += ']', first_ = false; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Probe visitor: a type has JSON fields when it declares JsonFields for any visitor.
struct FieldProbe {
  template <class T>
  void operator()(const char*, T&, int = 0) {}
};
template <class T>
concept HasJsonFields = requires(T& t, FieldProbe& f) { t.JsonFields(f); };

inline void EncodeJson(Writer& w, const std::string& v) { w.String(v); }
inline void EncodeJson(Writer& w, std::string_view v) { w.String(v); }
inline void EncodeJson(Writer& w, const char* v) { w.String(v); }
inline void EncodeJson(Writer& w, bool v) { w.Bool(v); }
template <std::signed_integral T>
  requires(!std::same_as<T, bool>)
void EncodeJson(Writer& w, T v) {
  w.Int(v);
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void EncodeJson(Writer& w, T v) {
  w.Uint(v);
}
inline void EncodeJson(Writer& w, double v) { w.Double(v); }
inline void EncodeJson(Writer& w, const RawJson& v) {
  if (v.text.empty()) {
    w.Null();
  } else {
    w.Raw(v.text);
  }
}
inline void EncodeJson(Writer& w, std::nullptr_t) { w.Null(); }
void EncodeJson(Writer& w, const Value& v);
inline void EncodeJson(Writer& w, SystemTime t) { w.String(FormatRFC3339Local(t)); }

template <class T>
void EncodeJson(Writer& w, const std::optional<T>& v);
template <class T>
void EncodeJson(Writer& w, const std::vector<T>& v);
template <class T, class C>
void EncodeJson(Writer& w, const std::map<std::string, T, C>& v);
template <class T>
void EncodeJson(Writer& w, const std::unordered_map<std::string, T>& v);
template <class T>
void EncodeJson(Writer& w, const std::shared_ptr<T>& v);
template <HasJsonFields T>
void EncodeJson(Writer& w, const T& v);

template <class T>
void EncodeJson(Writer& w, const std::optional<T>& v) {
  if (v) {
    EncodeJson(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void EncodeJson(Writer& w, const std::shared_ptr<T>& v) {
  if (v) {
    EncodeJson(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void EncodeJson(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) {
    w.Element();
    EncodeJson(w, e);
  }
  w.EndArray();
}
template <class T, class C>
void EncodeJson(Writer& w, const std::map<std::string, T, C>& v) {
  std::vector<const std::pair<const std::string, T>*> sorted;
  for (const auto& e : v) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (auto* e : sorted) {
    w.Key(e->first);
    EncodeJson(w, e->second);
  }
  w.EndObject();
}
template <class T>
void EncodeJson(Writer& w, const std::unordered_map<std::string, T>& v) {
  std::map<std::string, const T*> sorted;
  for (const auto& [k, e] : v) sorted.emplace(k, &e);
  w.BeginObject();
  for (const auto& [k, e] : sorted) {
    w.Key(k);
    EncodeJson(w, *e);
  }
  w.EndObject();
}

// Emptiness for omit-empty members: false, 0, "", empty lists and tables, absent values. Records
// and times are never empty.
template <class T>
bool IsEmptyJson(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.use_count(); }) {
    return !v;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

class FieldEncoder {
 public:
  explicit FieldEncoder(Writer& w) : w_(w) {}
  template <class T>
  void operator()(const char* name, const T& value, int flags = 0) {
    if ((flags & kOmitEmpty) && IsEmptyJson(value)) return;
    w_.Key(name);
    EncodeJson(w_, value);
  }

 private:
  Writer& w_;
};

template <HasJsonFields T>
void EncodeJson(Writer& w, const T& v) {
  FieldEncoder enc(w);
  w.BeginObject();
  const_cast<T&>(v).JsonFields(enc);
  w.EndObject();
}

// The compact JSON text of a value.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  Writer w(out);
  EncodeJson(w, v);
  return out;
}

// A value of any encodable type, kept for encoding later (on another task). The value is copied
// when the Encodable is made.
class Encodable {
 public:
  Encodable() : encode_([](Writer& w) { w.Null(); }) {}
  template <class T>
    requires(!std::same_as<std::decay_t<T>, Encodable>)
  Encodable(T v)  // NOLINT: implicit on purpose, Send(type, anyValue)
      : encode_([v = std::move(v)](Writer& w) { EncodeJson(w, v); }) {}
  void EncodeTo(Writer& w) const { encode_(w); }

 private:
  std::function<void(Writer&)> encode_;
};
inline void EncodeJson(Writer& w, const Encodable& v) { v.EncodeTo(w); }

// ---------------------------------------------------------------------------------------------
// Decoding

// Collects the first error of a decode; decoding goes on after an error.
class Decoder {
 public:
  void TypeError(const Value& got, const char* want);
  const std::optional<Error>& error() const { return error_; }
  // The member path being decoded, for error texts.
  std::vector<std::string> path;

 private:
  std::optional<Error> error_;
};

void DecodeJson(const Value& j, std::string& out, Decoder& d);
void DecodeJson(const Value& j, bool& out, Decoder& d);
void DecodeJson(const Value& j, int64_t& out, Decoder& d);
void DecodeJson(const Value& j, int32_t& out, Decoder& d);
void DecodeJson(const Value& j, uint64_t& out, Decoder& d);
void DecodeJson(const Value& j, double& out, Decoder& d);
void DecodeJson(const Value& j, RawJson& out, Decoder& d);
void DecodeJson(const Value& j, Value& out, Decoder& d);
void DecodeJson(const Value& j, SystemTime& out, Decoder& d);

template <class T>
void DecodeJson(const Value& j, std::optional<T>& out, Decoder& d);
template <class T>
void DecodeJson(const Value& j, std::shared_ptr<T>& out, Decoder& d);
template <class T>
void DecodeJson(const Value& j, std::vector<T>& out, Decoder& d);
template <class T, class C>
void DecodeJson(const Value& j, std::map<std::string, T, C>& out, Decoder& d);
template <HasJsonFields T>
void DecodeJson(const Value& j, T& out, Decoder& d);

template <class T>
void DecodeJson(const Value& j, std::optional<T>& out, Decoder& d) {
  if (j.is_null()) return;
  T v{};
  if (out) v = *out;
  DecodeJson(j, v, d);
  out = std::move(v);
}
template <class T>
void DecodeJson(const Value& j, std::shared_ptr<T>& out, Decoder& d) {
  if (j.is_null()) return;
  if (!out) out = std::make_shared<T>();
  DecodeJson(j, *out, d);
}
template <class T>
void DecodeJson(const Value& j, std::vector<T>& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_array()) return d.TypeError(j, "array");
  out.clear();
  out.reserve(j.size());
  for (const auto& e : j) {
    out.emplace_back();
    DecodeJson(e, out.back(), d);
  }
}
template <class T, class C>
void DecodeJson(const Value& j, std::map<std::string, T, C>& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.TypeError(j, "object");
  for (const auto& [k, e] : j.items()) {
    T v{};
    DecodeJson(e, v, d);
    out[k] = std::move(v);
  }
}

bool NameMatches(std::string_view field, std::string_view member, bool exact);

// Finds the field that a member names and decodes the member's value into it.
class FieldDecoder {
 public:
  FieldDecoder(std::string_view member, const Value& value, Decoder& d, bool exact)
      : member_(member), value_(value), d_(d), exact_(exact) {}
  template <class T>
  void operator()(const char* name, T& field, int = 0) {
    if (found_ || !NameMatches(name, member_, exact_)) return;
    found_ = true;
    d_.path.emplace_back(name);
    DecodeJson(value_, field, d_);
    d_.path.pop_back();
  }
  bool found() const { return found_; }

 private:
  std::string_view member_;
  const Value& value_;
  Decoder& d_;
  bool exact_;
  bool found_ = false;
};

template <HasJsonFields T>
void DecodeJson(const Value& j, T& out, Decoder& d) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.TypeError(j, "object");
  for (const auto& [k, e] : j.items()) {
    FieldDecoder exact(k, e, d, true);
    out.JsonFields(exact);
    if (exact.found()) continue;
    FieldDecoder folded(k, e, d, false);
    out.JsonFields(folded);
  }
}

// Parses one JSON value (invalid UTF-8 in strings replaced).
Result<Value> Parse(std::string_view text);

// Decodes the parsed value `v` into `out`.
template <class T>
Result<void> DecodeValue(const Value& v, T& out) {
  Decoder d;
  DecodeJson(v, out, d);
  if (d.error()) return Fail(*d.error());
  return {};
}

// Decodes `text` into `out`; see the header comment for the rules.
template <class T>
Result<void> Decode(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  return DecodeValue(*parsed, out);
}

}  // namespace tandrel::json
