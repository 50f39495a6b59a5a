#include "engine/upload/upload_item.h"

#include <uuid/uuid.h>

namespace tandrel::upload {

client::ClientPtr CreateRequestClient(const client::ClientPtr& c) { return c->WithMaxRetries(0); }

std::string NewItemID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace tandrel::upload
