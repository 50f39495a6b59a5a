// The helper's answers: notices ("message" events), error records, the counters of a job's
// progress and the responses of the download and upload commands, as the helper writes them and
// as a host (tandrel) reads them. The progress records themselves are views of the engine's
// progress values (bridge/progress_records.h); a host reads them as JobEvent and FileEvent, which
// declare only the members tandrel shows (the JSON layer ignores the rest, so a newer helper
// with more members still decodes).
//
// Plain values and stateless functions; any task may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tandrel::protocol {

// ----- notices: a short text for the person at the host, such as a failed upload -----
inline constexpr const char* kMessageTypeError = "error";

struct Message {
  std::string Type;  // kMessageTypeError
  std::string Title;
  std::string Text;  // JSON "message"

  template <class V>
  void JsonFields(V& v) {
    v("type", Type);
    v("title", Title);
    v("message", Text);
  }
};

// ----- error records -----
// The error as the response events write it: {"Desc","Err","Code","IsFatal"} in that order for a
// coded record (its cause nested the same way, {} for a plain cause, null for none), {} for a
// plain text.
void EncodeErrorJSON(json::Writer& w, const Error& err);
std::string ErrorJSON(const Error& err);

// ----- progress -----
// The counters of a job ("stats" of "job-progress").
struct Statistics {
  int64_t Pending = 0, Downloading = 0, Uploading = 0, Complete = 0, FolderCreated = 0,
          Verified = 0, Error = 0, Canceled = 0, Total = 0, TotalFolder = 0;

  template <class V>
  void JsonFields(V& v) {
    v("pending", Pending);
    v("downloading", Downloading);
    v("uploading", Uploading);
    v("complete", Complete);
    v("folderCreated", FolderCreated);
    v("verified", Verified);
    v("error", Error);
    v("canceled", Canceled);
    v("total", Total);
    v("totalFolder", TotalFolder);
  }
};

// "transferRate" of the progress events, as a host reads it; null when there is none.
struct RateRecord {
  double bytesPerSecond = 0;
  double remainingTime = -1;  // seconds
  template <class V>
  void JsonFields(V& v) {
    v("bytesPerSecond", bytesPerSecond);
    v("remainingTime", remainingTime);
  }
};

// "job-progress" as a host reads it.
struct JobEvent {
  std::string jobId, jobName, transferType;
  int64_t bytes = 0, totalBytes = 0;
  bool isCanceled = false, isPaused = false, isComplete = false;
  Statistics stats;
  std::optional<RateRecord> transferRate;
  template <class V>
  void JsonFields(V& v) {
    v("jobId", jobId);
    v("jobName", jobName);
    v("bytes", bytes);
    v("totalBytes", totalBytes);
    v("isCanceled", isCanceled);
    v("isPaused", isPaused);
    v("isComplete", isComplete);
    v("stats", stats);
    v("transferType", transferType);
    v("transferRate", transferRate);
  }
};

// "track-file-progress" as a host reads it.
struct FileEvent {
  std::string jobId, assetId, path, state;
  int64_t bytes = 0, size = 0, retryCount = 0;
  bool isFolder = false;
  std::optional<RateRecord> transferRate;
  template <class V>
  void JsonFields(V& v) {
    v("jobId", jobId);
    v("assetId", assetId);
    v("bytes", bytes);
    v("isFolder", isFolder);
    v("path", path);
    v("retryCount", retryCount);
    v("size", size);
    v("state", state);
    v("transferRate", transferRate);
  }
};

// ----- responses, under the event the command named -----
// Of "download-assets": {"error":...,"paths":[...],"logPath":...}, paths null when there are
// none, "logPath" (the job log as opened) left out when no log was opened.
struct DownloadResponse {
  std::optional<Error> Err;
  std::vector<std::string> Paths;
  std::string LogPath{};
};
void EncodeJson(json::Writer& w, const DownloadResponse& r);

// Of "upload-paths": {"error":...,"logPath":...}, "logPath" left out when empty.
struct UploadResponse {
  std::optional<Error> Err;
  std::string LogPath{};
};
void EncodeJson(json::Writer& w, const UploadResponse& r);

// Either response as a host reads it: "error" is null on success; "paths" (downloads) null when
// nothing was planned; "logPath" the job log as the helper opened it, absent when it opened none.
struct ResponseEvent {
  json::Value error;
  std::optional<std::vector<std::optional<std::string>>> paths;
  std::optional<std::string> logPath;
  template <class V>
  void JsonFields(V& v) {
    v("error", error);
    v("paths", paths);
    v("logPath", logPath);
  }
  bool failed() const { return !error.is_null(); }
  // The error as a sentence: "[<Code>] <Desc>" (coded), the text itself, or a generic text.
  std::string ErrorText() const;
};

}  // namespace tandrel::protocol
