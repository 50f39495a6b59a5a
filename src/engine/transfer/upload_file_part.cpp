// Upload of one part: the part's section of the local file PUT to its pre-signed URL.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "common/format.h"
#include "engine/httputils/httputils.h"
#include "engine/transfer/check_s3_response_error.h"
#include "engine/transfer/errors.h"
#include "engine/transfer/part_transfer.h"
#include "engine/transfer/part_transfer_internal.h"
#include "engine/transfer/progress_read_writer.h"
#include "engine/transfer/stall_timer.h"

namespace tandrel::transfer {

using detail::sendFailure;

void uploadFilePartWith(const httputils::HTTPClientPtr& client,
                        const std::shared_ptr<FilePart>& part,
                        const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress) {
  if (!part) return;
  const ContextPtr partCtx = part->Context ? part->Context : Context::Background();
  if (partCtx->Done()) return;  // canceled before it began: nothing to report
  const TimingPtr timing = part->timing();
  const int64_t length = part->Range.Length;

  detail::fileHandle file(::open(part->Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    sendFailure(progress, *part, TransferType::Upload, PartFailure::kLocalFile, true,
                detail::systemError("open", part->Path, errno));
    return;
  }
  progress.Send(NewPartProgress(*part, 0, length, length, std::nullopt, State::Started));

  // The request ends with the part, or earlier when the stall timer fires.
  auto [requestCtx, endRequest] = Context::WithCancel(partCtx);
  stallTimer stall(timing->partStallTimeout, endRequest);

  // The file section [Offset, Offset + Length). A local read failure, or a file that has become
  // shorter than the part, is a local file error: no retry mends it.
  int64_t pos = 0;
  std::optional<Error> readFailure;
  httputils::Reader section = [&](std::span<char> buf) -> Result<size_t> {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - pos));
    if (want == 0) {
      // All sent: the wait for the answer is the response header time-out's.
      stall.Stop();
      return size_t{0};
    }
    ssize_t n;
    do {
      n = ::pread(file.get(), buf.data(), want, static_cast<off_t>(part->Range.Offset + pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) readFailure = detail::systemError("read", part->Path, errno);
    if (n == 0) {
      readFailure =
          Error(Sprintf("read %s: the file ends inside the part, at byte %lld", part->Path.c_str(),
                        static_cast<long long>(part->Range.Offset + pos)));
    }
    if (readFailure) return std::unexpected(*readFailure);
    pos += n;
    stall.Touch();
    if (pos == length) stall.Stop();
    return static_cast<size_t>(n);
  };
  progressReadWriter counter(
      section,
      [&](int64_t total) {
        if (!partCtx->Done()) {
          progress.Send(
              NewPartProgress(*part, total, length, length, std::nullopt, State::Uploading));
        }
      },
      timing->partProgressInterval, [timing] { return timing->Now(); });
  httputils::Reader body = [&counter](std::span<char> buf) { return counter.Read(buf); };
  if (pool) body = pool->WrapReader(requestCtx, std::move(body));

  auto request = httputils::CreateHTTPPUTRequest(requestCtx, part->URL, std::move(body));
  if (!request) {
    sendFailure(progress, *part, TransferType::Upload, PartFailure::kRequest, true,
                request.error());
    return;
  }
  request->header.Set("Content-Type", part->MimeType);
  request->header.Set("x-amz-acl", "private");
  request->contentLength = length;  // sent with Content-Length, not in chunks
  request->rewindBody = [&] {
    pos = 0;
    counter.Restart();
    return true;
  };

  int status = 0;
  std::string errorBody;
  std::string ignored;
  auto resp = client->Do(*request, [&](const httputils::Response& r) -> Result<httputils::Writer> {
    status = r.StatusCode;
    return detail::collectUpTo(status >= 400 ? errorBody : ignored,
                               status >= 400 ? detail::kMaxErrorBody : 0);
  });
  bool stalled = stall.Fired();
  stall.Stop();
  endRequest();

  if (!resp) {
    if (readFailure) {
      sendFailure(progress, *part, TransferType::Upload, PartFailure::kLocalFile, true,
                  *readFailure);
    } else {
      Error cause =
          stalled ? Error("no data sent for " + FormatDuration(stall.Timeout())) : resp.error();
      sendFailure(progress, *part, TransferType::Upload, PartFailure::kNoResponse, false,
                  std::move(cause));
    }
    return;
  }
  if (S3ResponseCheck check = checkS3ResponseError(status, errorBody); check.err) {
    // Upload URLs are not renewed: an expired one fails the file.
    bool expired = check.err->Is(URLExpiredError());
    if (expired) part->HasExpiredURL = true;
    sendFailure(progress, *part, TransferType::Upload, PartFailure::kStorageError,
                check.isFatal || expired, *check.err);
    return;
  }
  progress.Send(NewPartProgress(*part, length, length, length, std::nullopt, State::Complete));
}

}  // namespace tandrel::transfer
