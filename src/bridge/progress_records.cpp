#include "bridge/progress_records.h"

namespace tandrel::bridge {

protocol::Statistics StatisticsRecord(const transfer::Statistic& s) {
  return {.Pending = s.Pending,
          .Downloading = s.Downloading,
          .Uploading = s.Uploading,
          .Complete = s.Complete,
          .FolderCreated = s.FolderCreated,
          .Verified = s.Verified,
          .Error = s.Error,
          .Canceled = s.Canceled,
          .Total = s.Total,
          .TotalFolder = s.TotalFolder};
}

}  // namespace tandrel::bridge
