// Progress records at part, file, item and job level.
//
// PartProgress and FileProgress travel inside the engine only. ItemProgress and JobProgress reach
// the host through the progress consumer; their wire form is the host link's
// (bridge/progress_records.h).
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

  JobProgress WithFrozenRate() const;
};

}  // namespace tandrel::transfer
