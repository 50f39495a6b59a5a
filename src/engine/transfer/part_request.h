// PartRequest: the steps every part transfer takes, whatever its direction.
//
// Run moves one part with one HTTP request, on the part's task:
//   1. a part whose context has already ended does nothing and reports nothing;
//   2. the direction opens the file (OpenFile; failing: 100, fatal);
//   3. the direction builds its request (NewRequest) on a context of its own, which ends with the
//      part or when the stall timer fires (failing: 101, fatal);
//   4. the request goes through the HTTP client, the stall timer running from its start. An error
//      answer (status 400 and up) is kept for classification; any other answer goes to the
//      direction (OnAnswer), which says where its body goes;
//   5. a request that failed ends with the failure a body step recorded (FailBody), else with 104
//      once an answer body had begun to flow into a CountedSink, else with 102; the cause of a
//      stalled one is "no data <received|sent> for <timeout>";
//   6. the storage's error answer is classified by CheckS3ResponseError (103); an expired URL
//      marks the part, and fails the file where the direction's URLs are not renewed;
//   7. the direction's end check (Finish) gives the complete report's byte count or its failure.
// Every path after step 1 sends exactly one final report, complete or error.
//
// Bytes that pass a CountedBody or a CountedSink go through the manager's bandwidth pool, touch
// the stall timer and yield a progress report at most once per Timing::partProgressInterval,
// none once the part's context has ended. The started report is the direction's to send
// (ReportStarted), at the moment that fits it.
//
// A direction derives, implements the four hooks and calls Run once. Everything runs on the
// part's task except the stall timer's action, which only ends the request's context; there is
// no lock here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/chan.h"
#include "common/context.h"
#include "common/error.h"
#include "engine/httputils/bandwidth_pool.h"
#include "engine/httputils/http_client.h"
#include "engine/httputils/stream.h"
#include "engine/transfer/file_part.h"
#include "engine/transfer/local_source.h"
#include "engine/transfer/part_failure.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/progress_read_writer.h"
#include "engine/transfer/stall_timer.h"
#include "engine/transfer/state.h"

namespace tandrel::transfer {

class PartRequest {
 public:
  // What sets a direction apart besides its hooks.
  struct Direction {
    TransferType type;
    State moving;            // the state of progress reports while bytes move
    const char* stallCause;  // the cause of a stall, before its time-out: "no data sent for "
    bool expiredURLIsFatal;  // the direction never renews a URL
  };

  PartRequest(const Direction& direction, httputils::HTTPClientPtr client,
              std::shared_ptr<FilePart> part, httputils::BandwidthPoolPtr pool,
              Chan<PartProgress> progress);
  virtual ~PartRequest();
  PartRequest(const PartRequest&) = delete;
  PartRequest& operator=(const PartRequest&) = delete;

  // Moves the part (nothing for a null part). Call once.
  void Run();

 protected:
  // The file the part writes or reads, open until the part ends; a failure is the cause of 100.
  virtual Result<DescriptorPtr> OpenFile() = 0;
  // The request, on `context`.
  virtual Result<httputils::Request> NewRequest(const ContextPtr& context) = 0;
  // Where the body of an answer below 400 goes; an empty writer ends the request at once.
  virtual Result<httputils::Writer> OnAnswer(const httputils::Response& answer) = 0;
  // After an answer that is no storage error: the complete report's bytes, or the part's failure
  // (a record made by Failure).
  virtual Result<int64_t> Finish() = 0;

  FilePart& part() const { return *part_; }
  int fd() const { return file_->get(); }
  // The bytes the part is expected to move, and the file's size as far as known; both go into
  // every report. They start as the part's length and 0.
  int64_t Expected() const { return expected_; }
  void SetSizes(int64_t expected, int64_t fileSize);

  void ReportStarted();
  // The request body reading `section`, counted and paced.
  httputils::Reader CountedBody(httputils::Reader section);
  // The answer body's writer writing into `sink`, counted and paced; from now on a request that
  // breaks off is a copy failure.
  httputils::Writer CountedSink(httputils::Writer sink);
  // The body is being sent anew (a redirect): the count starts again.
  void RestartCount();
  // No more bytes are to move on this side: the stall timer stops watching.
  void StopStallTimer();

  // The coded record of `failure` in this direction.
  Error Failure(PartFailure failure, bool fatal, Error cause) const;
  // Records the failure that ends the part when the request fails, and gives `cause` for the
  // body reader or writer to return.
  std::unexpected<Error> FailBody(PartFailure failure, bool fatal, Error cause);

 private:
  Result<httputils::Writer> Answer(const httputils::Response& answer);
  // The part's final outcome once the request has ended.
  Result<int64_t> Outcome(const Result<httputils::Response>& response, bool stalled);
  void Send(PartProgress report);

  const Direction direction_;
  const httputils::HTTPClientPtr client_;
  const std::shared_ptr<FilePart> part_;
  const httputils::BandwidthPoolPtr pool_;
  Chan<PartProgress> progress_;

  ContextPtr partContext_;
  ContextPtr requestContext_;
  DescriptorPtr file_;  // the file, open from step 2 to the end
  int64_t expected_ = 0;
  int64_t fileSize_ = 0;
  std::optional<ProgressReadWriter> counter_;
  httputils::Reader section_;  // what the counter reads from
  std::optional<StallTimer> stall_;
  int status_ = 0;
  std::string errorBody_;             // the start of an error answer's body
  bool sinkStarted_ = false;          // an answer body began to flow into the file
  std::optional<Error> bodyFailure_;  // the record FailBody kept
};

}  // namespace tandrel::transfer
