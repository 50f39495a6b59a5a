// The helper's answers as the host reads them: how engine values become wire records, in one
// place. Notices ("message" events), error records, the progress records ProgressHandler sends
// and the responses of the download and upload commands are here. Event names are in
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
#include "engine/transfer/progress.h"
#include "engine/transfer/statistic.h"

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

// ----- progress records -----
// Members in the order below, RFC 3339 local times, the state and transfer type as their names,
// the transfer rate as {"bytesPerSecond":..,"remainingTime":..} or null when absent.

// The counters of a job ("stats"); Started and Unverified are not written.
struct StatisticRecord {
  transfer::Statistic& Stats;

  template <class V>
  void JsonFields(V& v) {
    v("pending", Stats.Pending);
    v("downloading", Stats.Downloading);
    v("uploading", Stats.Uploading);
    v("complete", Stats.Complete);
    v("folderCreated", Stats.FolderCreated);
    v("verified", Stats.Verified);
    v("error", Stats.Error);
    v("canceled", Stats.Canceled);
    v("total", Stats.Total);
    v("totalFolder", Stats.TotalFolder);
  }
};

// Of "track-file-progress"; a zero retry count or size and an empty MIME type or extension are
// left out.
struct ItemProgressRecord {
  transfer::ItemProgress Progress;

  template <class V>
  void JsonFields(V& v) {
    v("jobId", Progress.JobID);
    v("assetId", Progress.AssetID);
    v("bytes", Progress.Bytes);
    v("timestamp", Progress.Timestamp);
    v("transferType", Progress.TransferType);
    v("isFolder", Progress.IsFolder);
    v("path", Progress.Path);
    v("retryCount", Progress.RetryCount, json::kOmitEmpty);
    v("size", Progress.Size, json::kOmitEmpty);
    v("state", Progress.State);
    v("mimeType", Progress.MimeType, json::kOmitEmpty);
    v("extension", Progress.Extension, json::kOmitEmpty);
    v("transferRate", Progress.TransferRate);
  }
};

// Of "job-progress".
struct JobProgressRecord {
  transfer::JobProgress Progress;

  template <class V>
  void JsonFields(V& v) {
    StatisticRecord stats{Progress.Statistic};
    v("jobId", Progress.ID);
    v("jobName", Progress.Name);
    v("bytes", Progress.Bytes);
    v("totalBytes", Progress.TotalBytes);
    v("isCanceled", Progress.IsCanceled);
    v("isPaused", Progress.IsPaused);
    v("isComplete", Progress.IsComplete);
    v("stats", stats);
    v("timestamp", Progress.Timestamp);
    v("transferType", Progress.TransferType);
    v("transferRate", Progress.TransferRate);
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

}  // namespace tandrel::bridge
