#include "engine/transfer/progress.h"

#include "engine/transfer/file_part.h"

namespace tandrel::transfer {
namespace {

void encodeError(json::Writer& w, const std::optional<Error>& err) {
  if (err) {
    w.String(err->Message());
  } else {
    w.Null();
  }
}

}  // namespace

PartProgress NewPartProgress(const FilePart& part, int64_t bytes, int64_t totalBytes,
                             int64_t totalFileBytes, std::optional<Error> err, State state) {
  return PartProgress{part.ID,    part.FileID,    part.JobID,     bytes,
                      totalBytes, totalFileBytes, std::move(err), state};
}

PartProgress NewPartProgressWithError(const FilePart& part, Error err) {
  return NewPartProgress(part, 0, part.Range.Length, part.Range.Length, std::move(err),
                         State::Error);
}

void EncodeJson(json::Writer& w, const PartProgress& p) {
  w.BeginObject();
  w.Key("partId");
  w.String(p.ID);
  w.Key("fileId");
  w.String(p.FileID);
  w.Key("jobId");
  w.String(p.JobID);
  w.Key("bytes");
  w.Int(p.Bytes);
  w.Key("totalBytes");
  w.Int(p.TotalBytes);
  w.Key("totalFileBytes");
  w.Int(p.TotalFileBytes);
  w.Key("error");
  encodeError(w, p.Error);
  w.Key("state");
  EncodeJson(w, p.State);
  w.EndObject();
}

void EncodeJson(json::Writer& w, const FileProgress& p) {
  w.BeginObject();
  w.Key("fileId");
  w.String(p.ID);
  w.Key("jobId");
  w.String(p.JobID);
  w.Key("bytes");
  w.Int(p.Bytes);
  w.Key("totalBytes");
  w.Int(p.TotalBytes);
  w.Key("error");
  encodeError(w, p.Error);
  w.Key("state");
  EncodeJson(w, p.State);
  w.EndObject();
}

ItemProgress ItemProgress::WithFrozenRate() const {
  ItemProgress copy = *this;
  if (copy.TransferRate) copy.TransferRate = copy.TransferRate->Snapshot();
  return copy;
}

JobProgress JobProgress::WithFrozenRate() const {
  JobProgress copy = *this;
  if (copy.TransferRate) copy.TransferRate = copy.TransferRate->Snapshot();
  return copy;
}

}  // namespace tandrel::transfer
