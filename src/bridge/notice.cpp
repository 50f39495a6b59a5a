/*
 * Builds an error notice from title and text and hands it to the given send function as one
 * "message" event.
 */
#include "bridge/notice.h"

#include "protocol/answers.h"
#include "protocol/names.h"

namespace tandrel::bridge {

void SendErrorNotice(const SendFunc& send, std::string title, std::string text) {
  send(protocol::kMessage,
       protocol::Message{protocol::kMessageTypeError, std::move(title), std::move(text)});
}

}  // namespace tandrel::bridge
