/*
 * Runs one part through the steps both directions share. Run opens the file, builds the request
 * and passes Answer to the HTTP client for the answer's head, then hands the client's result to
 * Outcome, which picks the one final report. The counter exists before NewRequest, but the stall
 * timer only after it, so CountedSink, which touches the timer at once, belongs in OnAnswer.
 * Status, error body, sink flag and body failure are left in fields that Outcome reads once the
 * request has ended.
 */
#include "engine/transfer/part_request.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/format.h"
#include "engine/transfer/check_s3_response_error.h"

namespace tandrel::transfer {

namespace {

// Error answers are read only this far; the classification needs the first element.
constexpr size_t kMaxErrorBody = 64 * 1024;

// A writer that keeps the first `limit` bytes in `body` and drops the rest (the connection stays
// usable).
httputils::Writer CollectUpTo(std::string& body, size_t limit) {
  // Once the limit is reached, room is zero and later chunks add nothing yet still succeed. For
  // example, with 65000 of 65536 bytes kept, a 1000-byte chunk keeps 536.
  return [&body, limit](std::span<const char> data) -> Result<void> {
    size_t room = body.size() < limit ? limit - body.size() : 0;
    body.append(data.data(), std::min(room, data.size()));
    return {};
  };
}

}  // namespace

PartRequest::PartRequest(const Direction& direction, httputils::HTTPClientPtr client,
                         std::shared_ptr<FilePart> part, httputils::BandwidthPoolPtr pool,
                         Chan<PartProgress> progress)
    : direction_(direction),
      client_(std::move(client)),
      part_(std::move(part)),
      pool_(std::move(pool)),
      progress_(std::move(progress)) {}

PartRequest::~PartRequest() = default;

void PartRequest::Run() {
  if (!part_) return;
  // A part without a context of its own falls back to the background context.
  partContext_ = part_->Ctx ? part_->Ctx : Context::Background();
  // Ended before it began (canceled, refused): nothing to report, and a download's temporary
  // file may be removed by now, so nothing is opened.
  if (partContext_->Done()) return;
  const TimingPtr timing = part_->timing();
  expected_ = part_->Range.Length;

  auto file = OpenFile();
  if (!file) {
    Send(NewPartProgressWithError(*part_, Failure(PartFailure::kLocalFile, true, file.error())));
    return;
  }
  file_ = std::move(*file);

  // The request ends with the part, or earlier when the stall timer fires.
  auto [requestContext, endRequest] = Context::WithCancel(partContext_);
  requestContext_ = requestContext;
  // The reader looks up section_ on each read, so CountedBody may set it after this point.
  counter_.emplace([this](std::span<char> buf) { return section_(buf); },
                   [this](int64_t total) {
                     if (!partContext_->Done()) {
                       Send(NewPartProgress(*part_, total, expected_, fileSize_, std::nullopt,
                                            direction_.moving));
                     }
                   },
                   timing->partProgressInterval, timing->clock);

  auto request = NewRequest(requestContext_);
  if (!request) {
    Send(NewPartProgressWithError(*part_, Failure(PartFailure::kRequest, true, request.error())));
    // The request context is ended on this early return as well.
    endRequest();
    return;
  }

  // From the start: a server that accepts the request and then says nothing frees the slot.
  stall_.emplace(timing->partStallTimeout, endRequest);
  auto response = client_->Do(*request, [this](const httputils::Response& r) { return Answer(r); });
  // A stall also just ends the request context, so Fired, read before Stop, is the only thing that
  // tells a stall apart from another failure.
  const bool stalled = stall_->Fired();
  stall_->Stop();
  endRequest();

  auto outcome = Outcome(response, stalled);
  if (!outcome) {
    Send(NewPartProgressWithError(*part_, outcome.error()));
    return;
  }
  Send(NewPartProgress(*part_, *outcome, expected_, fileSize_, std::nullopt, State::Complete));
}

Result<httputils::Writer> PartRequest::Answer(const httputils::Response& answer) {
  status_ = answer.StatusCode;
  // The body of any status from 400 up is collected here instead of going to the direction; it is
  // judged only after the request, in Outcome.
  if (status_ >= 400) return CollectUpTo(errorBody_, kMaxErrorBody);
  return OnAnswer(answer);
}

Result<int64_t> PartRequest::Outcome(const Result<httputils::Response>& response, bool stalled) {
  if (!response) {
    // A failure recorded by a body step takes precedence over the client's own error.
    if (bodyFailure_) return Fail(*bodyFailure_);
    Error cause = stalled ? Error(direction_.stallCause + FormatDuration(stall_->Timeout()))
                          : response.error();
    // Neither case is fatal: 104 once CountedSink has been called, else 102.
    return Fail(Failure(sinkStarted_ ? PartFailure::kCopy : PartFailure::kNoResponse, false,
                        std::move(cause)));
  }
  if (Result<void> answer = CheckS3ResponseError(status_, errorBody_); !answer) {
    const Error& refusal = answer.error();
    const bool expired = refusal.Has(StorageFailure::kURLExpired);
    // The part is marked whether or not the failure turns out fatal.
    if (expired) part_->HasExpiredURL = true;
    return Fail(Failure(PartFailure::kStorageError,
                        IsFatalStorageError(refusal) || (expired && direction_.expiredURLIsFatal),
                        refusal));
  }
  // Finish is reached only after an answer that was not a storage error.
  return Finish();
}

void PartRequest::SetSizes(int64_t expected, int64_t fileSize) {
  expected_ = expected;
  fileSize_ = fileSize;
}

void PartRequest::ReportStarted() {
  Send(NewPartProgress(*part_, 0, expected_, fileSize_, std::nullopt, State::Started));
}

httputils::Reader PartRequest::CountedBody(httputils::Reader section) {
  section_ = std::move(section);
  httputils::Reader counted = [this](std::span<char> buf) -> Result<size_t> {
    auto n = counter_->Read(buf);
    // Only a read that returned bytes touches the timer; empty or failed reads let it run on.
    if (n && *n > 0) stall_->Touch();
    return n;
  };
  if (!pool_) return counted;
  // With a pool, pacing runs on the request context, so it ends with the request.
  return pool_->WrapReader(requestContext_, std::move(counted));
}

httputils::Writer PartRequest::CountedSink(httputils::Writer sink) {
  // The answer has arrived, so the stall time restarts before the first body byte.
  stall_->Touch();
  sinkStarted_ = true;
  httputils::Writer counted = [this,
                               sink = std::move(sink)](std::span<const char> data) -> Result<void> {
    // A refused write returns before counting, so it neither counts nor touches the timer.
    if (auto w = sink(data); !w) return w;
    stall_->Touch();
    return counter_->Write(data);
  };
  if (!pool_) return counted;
  return pool_->WrapWriter(requestContext_, std::move(counted));
}

void PartRequest::RestartCount() { counter_->Restart(); }

void PartRequest::StopStallTimer() { stall_->Stop(); }

Error PartRequest::Failure(PartFailure failure, bool fatal, Error cause) const {
  return NewPartFailure(failure, direction_.type, fatal, std::move(cause));
}

std::unexpected<Error> PartRequest::FailBody(PartFailure failure, bool fatal, Error cause) {
  // The record is kept for Outcome, and the bare cause goes back to the client; cause is copied
  // here and moved only afterwards.
  bodyFailure_ = Failure(failure, fatal, cause);
  return Fail(std::move(cause));
}

void PartRequest::Send(PartProgress report) { progress_.Send(std::move(report)); }

}  // namespace tandrel::transfer
