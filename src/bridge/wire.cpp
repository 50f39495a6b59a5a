/*
 * Encodes the bridge's wire records: error objects (recursing into a coded error's cause), error
 * notices and the download and upload responses. An absent error is written as null, and an empty
 * log path leaves the "logPath" member out.
 */
#include "bridge/wire.h"

#include "bridge/protocol.h"

namespace tandrel::bridge {

namespace {

void EncodeOptionalError(json::Writer& w, const std::optional<Error>& err) {
  if (err) {
    EncodeErrorJSON(w, *err);
  } else {
    w.Null();
  }
}

// The job log's path, so that a host reads the log its job wrote (a taken name is numbered).
void EncodeLogPath(json::Writer& w, const std::string& path) {
  // Returning before Key omits the member entirely rather than writing an empty string.
  if (path.empty()) return;
  w.Key("logPath");
  w.String(path);
}

}  // namespace

void SendErrorNotice(const SendFunc& send, std::string title, std::string text) {
  send(protocol::kMessage, Message{kMessageTypeError, std::move(title), std::move(text)});
}

void EncodeErrorJSON(json::Writer& w, const Error& err) {
  w.BeginObject();
  // A plain error writes nothing between the braces, giving {}.
  if (err.IsCoded()) {
    w.Key("Desc");
    w.String(err.Desc());
    w.Key("Err");
    if (err.Cause()) {
      EncodeErrorJSON(w, *err.Cause());
    } else {
      w.Null();
    }
    w.Key("Code");
    w.Int(err.Code());
    w.Key("IsFatal");
    w.Bool(err.IsFatal());
  }
  w.EndObject();
}

std::string ErrorJSON(const Error& err) {
  std::string out;
  json::Writer w(out);
  EncodeErrorJSON(w, err);
  return out;
}

void EncodeJson(json::Writer& w, const DownloadResponse& r) {
  w.BeginObject();
  w.Key("error");
  EncodeOptionalError(w, r.Err);
  w.Key("paths");
  // No paths are written as null, not as an empty array.
  if (r.Paths.empty()) {
    w.Null();
  } else {
    json::EncodeJson(w, r.Paths);
  }
  EncodeLogPath(w, r.LogPath);
  w.EndObject();
}

void EncodeJson(json::Writer& w, const UploadResponse& r) {
  w.BeginObject();
  w.Key("error");
  EncodeOptionalError(w, r.Err);
  EncodeLogPath(w, r.LogPath);
  w.EndObject();
}

}  // namespace tandrel::bridge
