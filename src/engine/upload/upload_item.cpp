/*
 * Builds the retry-free client for single create-asset requests, and new item IDs.
 */
#include "engine/upload/upload_item.h"

#include "common/uuid.h"

namespace tandrel::upload {

client::ClientPtr CreateRequestClient(const client::ClientPtr& c) { return c->WithMaxRetries(0); }

std::string NewItemID() { return NewUUID(); }

}  // namespace tandrel::upload
