// The engine's progress values as the host protocol's records: the member lists of
// "track-file-progress" and "job-progress", which ProgressHandler sends. Members in the order
// below, RFC 3339 local times, the state and transfer type as their names, the transfer rate as
// {"bytesPerSecond":..,"remainingTime":..} or null when absent. The job's counters are the
// protocol's `Statistics` (Started and Unverified are not written).
//
// Plain values; any task may use them.
#pragma once

#include "common/json.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/statistic.h"
#include "protocol/answers.h"

namespace tandrel::bridge {

protocol::Statistics StatisticsRecord(const transfer::Statistic& s);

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
    protocol::Statistics stats = StatisticsRecord(Progress.Statistic);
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

}  // namespace tandrel::bridge
