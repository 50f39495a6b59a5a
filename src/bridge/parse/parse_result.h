// ParseResult: what an edit-list reader gives back: the media names in the order the list names
// them and, when reading stopped early, the error together with the names read before it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tandrel::parse {

// The most bytes an edit list may hold. Lists are read into memory (XML whole, EDL name by
// name), so a larger or endless file (a device, a pipe) is refused instead of exhausting memory.
inline constexpr size_t kMaxEditListBytes = 256u << 20;

// "the edit list is larger than <limit>".
Error TooLarge(size_t maxBytes);

struct ParseResult {
  std::vector<std::string> Names;
  std::optional<Error> Err;
};

}  // namespace tandrel::parse
