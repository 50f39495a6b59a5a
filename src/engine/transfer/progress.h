// Progress records at part, file, item and job level.
//
// PartProgress and FileProgress travel inside the engine only. ItemProgress and JobProgress are
// sent to the host as JSON: members in declaration order, RFC 3339 local times, the state as its
// name, the transfer rate as {"bytesPerSecond":..,"remainingTime":..} or null when absent.
//
// Records are values owned by whoever holds the copy; only the TransferRate they point to is
// shared with the file or job that made them (WithFrozenRate gives a copy that no longer moves).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "engine/transfer/state.h"
#include "engine/transfer/statistic.h"
#include "engine/transfer/transfer_rate.h"

namespace tandrel::transfer {

class FilePart;

// One report about one part.
struct PartProgress {
  std::string ID;
  std::string FileID;
  std::string JobID;
  int64_t Bytes = 0;           // bytes of the part moved so far
  int64_t TotalBytes = 0;      // bytes the part is expected to move
  int64_t TotalFileBytes = 0;  // size of the whole file as the transfer learned it
  std::optional<tandrel::Error> Error;
  transfer::State State{};
};

// A report for `part` with the given values.
PartProgress NewPartProgress(const FilePart& part, int64_t bytes, int64_t totalBytes,
                             int64_t totalFileBytes, std::optional<Error> err, State state);
// The failure report of `part`: 0 bytes, totals = the part's range length, state error.
PartProgress NewPartProgressWithError(const FilePart& part, Error err);

// The summary of one file, computed from its part reports.
struct FileProgress {
  std::string ID;
  std::string JobID;
  int64_t Bytes = 0;       // sum over the file's part reports
  int64_t TotalBytes = 0;  // the file's size
  std::optional<tandrel::Error> Error;
  transfer::State State{};
};

// Internal records encode the error as its text (or null); they are only ever logged.
void EncodeJson(json::Writer& w, const PartProgress& p);
void EncodeJson(json::Writer& w, const FileProgress& p);

// The per-item record sent to the host.
struct ItemProgress {
  std::string JobID;
  std::string AssetID;
  int64_t Bytes = 0;
  SystemTime Timestamp{};
  transfer::TransferType TransferType{};
  bool IsFolder = false;
  std::string Path;
  int64_t RetryCount = 0;
  int64_t Size = 0;
  transfer::State State{};
  std::string MimeType;
  std::string Extension;
  std::shared_ptr<transfer::TransferRate> TransferRate;

  template <class V>
  void JsonFields(V& v) {
    v("jobId", JobID);
    v("assetId", AssetID);
    v("bytes", Bytes);
    v("timestamp", Timestamp);
    v("transferType", TransferType);
    v("isFolder", IsFolder);
    v("path", Path);
    v("retryCount", RetryCount, json::kOmitEmpty);
    v("size", Size, json::kOmitEmpty);
    v("state", State);
    v("mimeType", MimeType, json::kOmitEmpty);
    v("extension", Extension, json::kOmitEmpty);
    v("transferRate", TransferRate);
  }

  // The record's JSON text.
  std::string String() const { return json::Encode(*this); }
  // A copy whose rate holds the values of this moment.
  ItemProgress WithFrozenRate() const;
};

// The per-job record sent to the host.
struct JobProgress {
  std::string ID;
  std::string Name;
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
  bool IsCanceled = false;
  bool IsPaused = false;
  bool IsComplete = false;
  transfer::Statistic Statistic;
  SystemTime Timestamp{};
  transfer::TransferType TransferType{};
  std::shared_ptr<transfer::TransferRate> TransferRate;

  template <class V>
  void JsonFields(V& v) {
    v("jobId", ID);
    v("jobName", Name);
    v("bytes", Bytes);
    v("totalBytes", TotalBytes);
    v("isCanceled", IsCanceled);
    v("isPaused", IsPaused);
    v("isComplete", IsComplete);
    v("stats", Statistic);
    v("timestamp", Timestamp);
    v("transferType", TransferType);
    v("transferRate", TransferRate);
  }

  std::string String() const { return json::Encode(*this); }
  JobProgress WithFrozenRate() const;
};

}  // namespace tandrel::transfer
