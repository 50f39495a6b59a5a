// Part transfers: one HTTP request moves the bytes of one FilePart between the local file and
// object storage, on the task the manager started for it.
//
// An upload PUTs the part's section of the file to its pre-signed URL; a download GETs its byte
// range and writes it at the part's offset through a file handle of its own, so several parts of
// one file move at once. A download part of 1 MiB or more writes in 1 MiB pieces that end on
// 1 MiB boundaries of the file, one write at a time per file (by a process-wide lock striped by
// path); its bytes are all in the file before its complete report. Bytes stream through the
// manager's bandwidth pool and are never held as a whole. Both directions run the same steps
// (PartRequest, part_request.h) and differ only in how they open the file, build the request,
// take the answer and check the end.
//
// Each transfer reports on the manager's progress queue: started (an upload once its file is
// open, a download when the answer arrives), progress at most once per
// Timing::partProgressInterval while bytes move (none once the part's context has ended), then
// exactly one final report, complete or error. Error reports carry the coded record of a
// PartFailure (part_failure.h, where the texts are):
//   100 "Failed opening file." (upload) / "Failed creating file." (download), fatal: local file
//   101 "Failed creating HTTP request.", fatal
//   102 "Response Error.", not fatal: no answer (network, time-outs, ended context)
//   103 "Response Error.": the storage's error answer, fatal as CheckS3ResponseError says (an
//       expired upload URL is fatal, an expired download URL is renewed by the job)
//   104 "Failed copying data from response to file.", not fatal: the body broke off, stalled or
//       could not be written; fatal when the disk is full
//   105 "Failed file-part validation.", not fatal: fewer or more bytes than announced
// A part whose bytes stop moving for Timing::partStallTimeout, counted from the request's start,
// fails (downloads 104 once the answer's body has begun, else 102; uploads 102). A part whose
// context ended before its task began opens nothing and sends no report at all.
//
// The transfers never retry by themselves; the job decides. Secrets of pre-signed URLs (their
// query) appear in no report or log.
#pragma once

#include <functional>
#include <memory>

#include "common/chan.h"
#include "engine/httputils/bandwidth_pool.h"
#include "engine/httputils/http_client.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/progress.h"

namespace tandrel::transfer {

// What the manager runs for each part: part, the manager's bandwidth pool (may be null) and its
// progress queue.
using PartTransferFunc =
    std::function<void(const std::shared_ptr<FilePart>& part,
                       const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress)>;

// The part transfers through `client` (the environment's upload or download client).
void UploadFilePartWith(const httputils::HTTPClientPtr& client,
                        const std::shared_ptr<FilePart>& part,
                        const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress);
void DownloadFilePartWith(const httputils::HTTPClientPtr& client,
                          const std::shared_ptr<FilePart>& part,
                          const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress);

}  // namespace tandrel::transfer
