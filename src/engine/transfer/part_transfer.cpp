/*
 * Shared pieces of part transfers: the single failure report, a capped collector for error bodies,
 * and system error texts.
 */
#include "engine/transfer/part_transfer.h"

#include <system_error>

#include "engine/transfer/errors.h"
#include "engine/transfer/part_transfer_internal.h"

namespace tandrel::transfer {

namespace detail {

void sendFailure(Chan<PartProgress>& progress, const FilePart& part, TransferType type,
                 PartFailure failure, bool fatal, Error cause) {
  progress.Send(
      NewPartProgressWithError(part, NewPartFailure(failure, type, fatal, std::move(cause))));
}

httputils::Writer collectUpTo(std::string& body, size_t limit) {
  // body is captured by reference and must outlive the writer.
  return [&body, limit](std::span<const char> data) -> Result<void> {
    // Once body holds limit bytes, room is zero and chunks are dropped but still reported written;
    // with limit 10, body 8 and a chunk of 5, only 2 bytes are kept.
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
