// Message: a short notice for the person at the host ("message" events), for example a failed
// upload. Plain value; safe to copy across tasks.
#pragma once

#include <string>

namespace tandrel::bridge {

using MessageType = std::string;
inline constexpr const char* kMessageTypeError = "error";

struct Message {
  MessageType Type;
  std::string Title;
  std::string Text;  // JSON "message"

  template <class V>
  void JsonFields(V& v) {
    v("type", Type);
    v("title", Title);
    v("message", Text);
  }
};

}  // namespace tandrel::bridge
