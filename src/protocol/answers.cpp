/*
 * Writes the helper's error records and the download and upload responses as JSON through one
 * writer, and turns a decoded response's error back into a sentence. A response's "error" is
 * either null or the record EncodeErrorJSON writes, and ErrorText reads that same record back.
 */
#include "protocol/answers.h"

#include "common/format.h"

namespace tandrel::protocol {

namespace {

// A missing error is written as JSON null, which is what ResponseEvent::failed reads as success.
void EncodeOptionalError(json::Writer& w, const std::optional<Error>& err) {
  if (err) {
    EncodeErrorJSON(w, *err);
  } else {
    w.Null();
  }
}

// The job log's path, so that a host reads the log its job wrote (a taken name is numbered).
void EncodeLogPath(json::Writer& w, const std::string& path) {
  // An empty path means no log was opened, so the key is left out rather than written empty.
  if (path.empty()) return;
  w.Key("logPath");
  w.String(path);
}

}  // namespace

void EncodeErrorJSON(json::Writer& w, const Error& err) {
  w.BeginObject();
  // A plain error writes only the braces, giving {}, so its text never reaches the host.
  if (err.IsCoded()) {
    w.Key("Desc");
    w.String(err.Desc());
    w.Key("Err");
    // The cause nests recursively: a coded cause gives a full record, a plain one {}.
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
  // No planned paths are written as null, not as an empty array.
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

std::string ResponseEvent::ErrorText() const {
  if (error.is_object()) {
    auto desc = error.find("Desc");
    // Only a non-empty string "Desc" counts; with an integer "Code", Code 400 and Desc "This asset
    // is watermarked" give "[400] This asset is watermarked".
    if (desc != error.end() && desc->is_string() && !desc->get<std::string>().empty()) {
      auto code = error.find("Code");
      if (code != error.end() && code->is_number_integer()) {
        return Sprintf("[%lld] %s", static_cast<long long>(code->get<int64_t>()),
                       desc->get<std::string>().c_str());
      }
      return desc->get<std::string>();
    }
  }
  // A string error is returned as it is; anything else, such as the {} of a plain error, gets the
  // generic text.
  if (error.is_string()) return error.get<std::string>();
  return "the helper refused the transfer";
}

}  // namespace tandrel::protocol
