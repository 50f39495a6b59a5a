// Upload of one part: the part's section of the local file PUT to its pre-signed URL.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/format.h"
#include "engine/httputils/httputils.h"
#include "engine/transfer/part_request.h"
#include "engine/transfer/part_transfer.h"

namespace tandrel::transfer {

namespace {

// The upload direction: the file section [Offset, Offset + Length) as the body of a PUT with its
// length declared; the part is complete when the storage accepts it.
class UploadPartRequest : public PartRequest {
 public:
  using PartRequest::PartRequest;

 private:
  // The descriptor the file's other readers share, checked to be the file its walk listed. A
  // part made without its file's source (no walk behind it) gets the same checks but identity.
  Result<DescriptorPtr> OpenFile() override {
    if (part().Source) return part().Source->Open();
    return OpenLocalSource(part().Path, std::nullopt);
  }

  Result<httputils::Request> NewRequest(const ContextPtr& context) override {
    const int64_t length = part().Range.Length;
    SetSizes(length, length);
    ReportStarted();  // the file is open; the bytes are about to go
    auto request = httputils::CreateHTTPPUTRequest(
        context, part().URL, CountedBody([this](std::span<char> buf) { return ReadSection(buf); }));
    if (!request) return request;
    request->header.Set("Content-Type", part().MimeType);
    request->header.Set("x-amz-acl", "private");
    request->contentLength = length;  // sent with Content-Length, not in chunks
    request->rewindBody = [this] {
      pos_ = 0;
      RestartCount();
      return true;
    };
    return request;
  }

  // A local read failure, or a file that has become shorter than the part, is a local file
  // error: no retry mends it.
  Result<size_t> ReadSection(std::span<char> buf) {
    const int64_t length = part().Range.Length;
    const auto want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - pos_));
    if (want == 0) {
      // All sent: the wait for the answer is the response header time-out's, and an answer
      // that stops once begun the client's stall time-out's.
      StopStallTimer();
      return size_t{0};
    }
    ssize_t n;
    do {
      n = ::pread(fd(), buf.data(), want, static_cast<off_t>(part().Range.Offset + pos_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return FailBody(PartFailure::kLocalFile, true, SystemError("read", part().Path, errno));
    }
    if (n == 0) {
      return FailBody(
          PartFailure::kLocalFile, true,
          Error(Sprintf("read %s: the file ends inside the part, at byte %lld", part().Path.c_str(),
                        static_cast<long long>(part().Range.Offset + pos_))));
    }
    pos_ += n;
    if (pos_ == length) StopStallTimer();
    return static_cast<size_t>(n);
  }

  // The answer's body says nothing the part needs.
  Result<httputils::Writer> OnAnswer(const httputils::Response&) override {
    return httputils::Writer([](std::span<const char>) -> Result<void> { return {}; });
  }

  Result<int64_t> Finish() override { return part().Range.Length; }

  int64_t pos_ = 0;  // bytes of the section read so far
};

// Upload URLs are not renewed: an expired one fails the file.
constexpr PartRequest::Direction kUpload{TransferType::Upload, State::Uploading,
                                         "no data sent for ", true};

}  // namespace

void UploadFilePartWith(const httputils::HTTPClientPtr& client,
                        const std::shared_ptr<FilePart>& part,
                        const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress) {
  UploadPartRequest(kUpload, client, part, pool, std::move(progress)).Run();
}

}  // namespace tandrel::transfer
