// Message: a short notice for the person at the host ("message" events), for example a failed
// upload. Plain value; safe to copy across tasks.
#pragma once

#include <memory>
#include <string>

#include "common/chan.h"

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

inline std::shared_ptr<Message> NewMessage(MessageType type, std::string title, std::string text) {
  return std::make_shared<Message>(Message{std::move(type), std::move(title), std::move(text)});
}

// The notice queue: handlers put notices on it, the notice task sends them to the host.
using NoticeQueue = Chan<std::shared_ptr<Message>>;

}  // namespace tandrel::bridge
