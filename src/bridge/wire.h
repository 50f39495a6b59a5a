// The helper's answers as the host reads them: how engine values become wire records, in one
// place. Notices ("message" events), error records and the responses of the download and upload
// commands are here; the progress records carry their member lists with them
// (transfer/progress.h) and reach the host through ProgressHandler. Event names are in
// protocol.h.
//
// Plain values and stateless functions; any task may use them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tandrel::bridge {

// Sends one event to the host (IPC::Send).
using SendFunc = std::function<void(std::string type, json::Encodable data)>;

// ----- notices: a short text for the person at the host, such as a failed upload -----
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

// Sends an error notice ("message") with `title` and `text`.
void SendErrorNotice(const SendFunc& send, std::string title, std::string text);

// ----- error records -----
// The error as the response events write it: {"Desc","Err","Code","IsFatal"} in that order for a
// coded record (its cause nested the same way, {} for a plain cause, null for none), {} for a
// plain text.
void EncodeErrorJSON(json::Writer& w, const Error& err);
std::string ErrorJSON(const Error& err);

// ----- responses, under the event the command named -----
// Of "download-assets": {"error":...,"paths":[...]}, paths null when there are none.
struct DownloadResponse {
  std::optional<Error> Err;
  std::vector<std::string> Paths;
};
void EncodeJson(json::Writer& w, const DownloadResponse& r);

// Of "upload-paths": {"error":...}.
struct UploadResponse {
  std::optional<Error> Err;
};
void EncodeJson(json::Writer& w, const UploadResponse& r);

}  // namespace tandrel::bridge
