// One input line through the host link's line decoder and the JSON layer, checking properties that
// hold for any bytes. Shared by the libFuzzer target (tests/fuzz/line_fuzzer.cpp) and the seeded
// randomized unit test, so that CI exercises the same checks without clang.
//
// Properties:
//  - Parse either fails without echoing input text, or its value re-encodes to JSON that parses
//    back to the same value; encoded text is valid UTF-8 with no raw '<', '>' or '&'.
//  - Dispatch fails exactly when the line is not an object with a non-empty string "type"; a
//    dispatched line of a registered type reaches each of its handlers once, with the "data" text
//    that the envelope decodes to.
//  - Any line and any "data" decode into a record of every field kind without crashing; a decode
//    without error survives an encode/decode round trip unchanged.
//  - Strings of arbitrary bytes encode to JSON strings holding the bytes with invalid UTF-8
//    replaced.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ipc.h"
#include "common/chan.h"
#include "common/context.h"
#include "common/format.h"
#include "common/json.h"

namespace tandrel::fuzz {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Inner&) const = default;
  template <class V>
  void JsonFields(V& v) {
    v("name", Name);
    v("count", Count, json::kOmitEmpty);
  }
};

// A payload with a field of every kind that handlers decode.
struct Payload {
  std::string Text;
  bool Flag = false;
  int64_t Big = 0;
  int32_t Small = 0;
  uint64_t Unsigned = 0;
  double Real = 0;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Table;
  std::optional<int32_t> Maybe;
  json::RawJson Raw;
  std::vector<Inner> Items;
  std::shared_ptr<Inner> Ptr;
  SystemTime When{};

  bool operator==(const Payload& o) const {
    auto samePtr = (!Ptr && !o.Ptr) || (Ptr && o.Ptr && *Ptr == *o.Ptr);
    return Text == o.Text && Flag == o.Flag && Big == o.Big && Small == o.Small &&
           Unsigned == o.Unsigned && Real == o.Real && List == o.List && Table == o.Table &&
           Maybe == o.Maybe && Raw == o.Raw && Items == o.Items && samePtr && When == o.When;
  }
  template <class V>
  void JsonFields(V& v) {
    v("text", Text);
    v("flag", Flag);
    v("big", Big);
    v("small", Small);
    v("unsigned", Unsigned);
    v("real", Real);
    v("list", List, json::kOmitEmpty);
    v("table", Table);
    v("maybe", Maybe, json::kOmitEmpty);
    v("raw", Raw, json::kOmitEmpty);
    v("items", Items);
    v("ptr", Ptr, json::kOmitEmpty);
    v("when", When);
  }
};

// The envelope as the host link is meant to read it.
struct Envelope {
  std::string Type;
  json::RawJson Data;
  template <class V>
  void JsonFields(V& v) {
    v("type", Type);
    v("data", Data);
  }
};

// Types with registered handlers; "twice" has two.
inline constexpr std::string_view kHandledTypes[] = {"t", "credentials", "twice"};

class LineChecker {
 public:
  LineChecker() {
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ipc_ = bridge::NewCustom(-1, devNull);
    for (std::string_view type : kHandledTypes) {
      ipc_->On(std::string(type), [this](const json::RawJson& d) { calls_.Send(d.text); });
    }
    ipc_->On("twice", [this](const json::RawJson& d) { calls_.Send(d.text); });
  }

  struct Outcome {
    bool dispatched = false;            // Dispatch returned no error
    std::optional<std::string> broken;  // the first property that failed
  };

  Outcome Check(std::string_view line) {
    Outcome out;
    auto fail = [&](std::string what) {
      if (!out.broken) out.broken = std::move(what);
    };
    CheckParse(line, fail);
    CheckPayload(line, fail);
    CheckString(line, fail);

    Envelope env;
    auto envDecoded = json::Decode(line, env);
    bool valid = envDecoded && !env.Type.empty();
    out.dispatched = ipc_->Dispatch(line).has_value();
    if (out.dispatched != valid) fail("Dispatch disagrees with the envelope decode");
    if (valid) {
      int handlers = env.Type == "twice" ? 1 : 0;
      for (std::string_view t : kHandledTypes) handlers += t == env.Type ? 1 : 0;
      for (int i = 0; i < handlers; ++i) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        auto got = calls_.Receive(*ctx);
        if (!got) {
          fail("a handler was not started");
        } else if (*got != env.Data.text) {
          fail("a handler got other data than the envelope holds");
        }
      }
      CheckPayload(env.Data.text, fail);
    }
    // The send task encodes whatever it is given; /dev/null takes the line.
    ipc_->Send(std::string(line.substr(0, 256)), std::string(line));
    return out;
  }

 private:
  template <class Fail>
  static void CheckEncoded(const std::string& text, Fail& fail) {
    if (!IsValidUtf8(text)) fail("encoded JSON is not valid UTF-8");
    if (text.find_first_of("<>&") != std::string::npos) fail("encoded JSON holds a raw <, > or &");
  }

  template <class Fail>
  static void CheckParse(std::string_view line, Fail& fail) {
    auto parsed = json::Parse(line);
    if (!parsed) {
      if (parsed.error().Message().find("last read") != std::string::npos) {
        fail("parse error quotes the input");
      }
      return;
    }
    std::string text = json::Encode(*parsed);
    CheckEncoded(text, fail);
    auto again = json::Parse(text);
    if (!again) {
      fail("encoded value does not parse: " + again.error().Message());
    } else if (*again != *parsed) {
      fail("value changed through encode and parse");
    }
  }

  template <class Fail>
  static void CheckPayload(std::string_view text, Fail& fail) {
    Payload p;
    if (!json::Decode(text, p)) return;
    std::string encoded = json::Encode(p);
    CheckEncoded(encoded, fail);
    Payload back;
    if (auto r = json::Decode(encoded, back); !r) {
      fail("encoded payload does not decode: " + r.error().Message());
    } else if (!(back == p)) {
      fail("payload changed through encode and decode: " + encoded);
    }
  }

  template <class Fail>
  static void CheckString(std::string_view bytes, Fail& fail) {
    std::string text = json::Encode(std::string(bytes));
    CheckEncoded(text, fail);
    auto parsed = json::Parse(text);
    if (!parsed || !parsed->is_string()) {
      fail("encoded string does not parse as a string");
    } else if (parsed->get_ref<const std::string&>() != ToValidUtf8(bytes)) {
      fail("encoded string does not hold the input with invalid UTF-8 replaced");
    }
  }

  std::shared_ptr<bridge::IPC> ipc_;
  Chan<std::string> calls_;
};

}  // namespace tandrel::fuzz
