// The helper's events as `tandrel` reads them. Only the members the host shows are declared;
// the JSON layer ignores the rest, so newer helpers with more members still decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace tandrel::cli {

struct RateRecord {
  double bytesPerSecond = 0;
  double remainingTime = -1;  // seconds
  template <class V>
  void JsonFields(V& v) {
    v("bytesPerSecond", bytesPerSecond);
    v("remainingTime", remainingTime);
  }
};

struct StatsRecord {
  int64_t pending = 0, downloading = 0, uploading = 0, complete = 0, folderCreated = 0,
          verified = 0, error = 0, canceled = 0, total = 0, totalFolder = 0;
  template <class V>
  void JsonFields(V& v) {
    v("pending", pending);
    v("downloading", downloading);
    v("uploading", uploading);
    v("complete", complete);
    v("folderCreated", folderCreated);
    v("verified", verified);
    v("error", error);
    v("canceled", canceled);
    v("total", total);
    v("totalFolder", totalFolder);
  }
};

struct JobEvent {
  std::string jobId, jobName, transferType;
  int64_t bytes = 0, totalBytes = 0;
  bool isCanceled = false, isPaused = false, isComplete = false;
  StatsRecord stats;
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

struct NoticeEvent {
  std::string type, title, message;
  template <class V>
  void JsonFields(V& v) {
    v("type", type);
    v("title", title);
    v("message", message);
  }
};

// The answer to a transfer command: "error" is null on success; "paths" (downloads) null when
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
  // The error as a sentence: its "Desc" (coded), or a generic text.
  std::string ErrorText() const;
};

// One line of the helper's standard output: an event, or a diagnostic line (not JSON).
struct Envelope {
  std::string type;
  json::Value data;
  template <class V>
  void JsonFields(V& v) {
    v("type", type);
    v("data", data);
  }
};
std::optional<Envelope> ParseEventLine(std::string_view line);

}  // namespace tandrel::cli
