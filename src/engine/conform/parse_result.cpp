/*
 * Builds the errors for lists refused by size or by XML node count.
 */
#include "engine/conform/parse_result.h"

#include "common/format.h"

namespace tandrel::conform {

Error TooLarge(size_t maxBytes) {
  // The default 64u << 20 prints as "64 MiB"; 1000 prints as "1000 bytes".
  if (maxBytes % (1u << 20) == 0) {
    return Error(Sprintf("the edit list is larger than %zu MiB", maxBytes >> 20));
  }
  return Error(Sprintf("the edit list is larger than %zu bytes", maxBytes));
}

Error TooManyNodes(size_t maxNodes) {
  return Error(Sprintf("the edit list has more than %zu XML nodes", maxNodes));
}

}  // namespace tandrel::conform
