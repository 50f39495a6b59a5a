#include "engine/transfer/part_transfer.h"

#include <system_error>

#include "engine/transfer/errors.h"
#include "engine/transfer/part_transfer_internal.h"

namespace tandrel::transfer {

const httputils::HTTPClientPtr& UploadClient() {
  static const httputils::HTTPClientPtr client = httputils::CreateHTTPClient();
  return client;
}

const httputils::HTTPClientPtr& DownloadClient() {
  static const httputils::HTTPClientPtr client = httputils::CreateHTTPClient();
  return client;
}

void uploadFilePart(const std::shared_ptr<FilePart>& part, const httputils::BandwidthPoolPtr& pool,
                    Chan<PartProgress> progress) {
  uploadFilePartWith(UploadClient(), part, pool, std::move(progress));
}

void downloadFilePart(const std::shared_ptr<FilePart>& part,
                      const httputils::BandwidthPoolPtr& pool, Chan<PartProgress> progress) {
  downloadFilePartWith(DownloadClient(), part, pool, std::move(progress));
}

namespace detail {

void sendFailure(Chan<PartProgress>& progress, const FilePart& part, TransferType type,
                 PartFailure failure, bool fatal, Error cause) {
  progress.Send(
      NewPartProgressWithError(part, NewPartFailure(failure, type, fatal, std::move(cause))));
}

httputils::Writer collectUpTo(std::string& body, size_t limit) {
  return [&body, limit](std::span<const char> data) -> Result<void> {
    size_t room = body.size() < limit ? limit - body.size() : 0;
    body.append(data.data(), std::min(room, data.size()));
    return {};
  };
}

Error systemError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

}  // namespace detail
}  // namespace tandrel::transfer
