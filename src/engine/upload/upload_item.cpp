#include "engine/upload/upload_item.h"

#include "common/uuid.h"

namespace tandrel::upload {

ContextPtr CreateRequestContext(const ContextPtr& ctx) {
  return Context::WithValue(ctx, client::kMaxRetriesKey, 0);
}

std::string NewItemID() { return NewUUID(); }

}  // namespace tandrel::upload
