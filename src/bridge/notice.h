// How handlers answer the host: the send function they are given (IPC::Send), and error notices
// ("message" events) sent through it, so that a notice keeps its place among the command's
// other events.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"

namespace tandrel::bridge {

// Sends one event to the host (IPC::Send).
using SendFunc = std::function<void(std::string type, json::Encodable data)>;

// Sends an error notice ("message") with `title` and `text`.
void SendErrorNotice(const SendFunc& send, std::string title, std::string text);

}  // namespace tandrel::bridge
