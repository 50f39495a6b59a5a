/*
 * Draws random UUID bytes from libuuid and returns their lower-case text.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

namespace tandrel {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace tandrel
