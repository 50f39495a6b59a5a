// ParseResult: what an edit-list reader gives back: the media names in the order the list names
// them and, when reading stopped early, the error together with the names read before it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tandrel::conform {

// The most bytes an EDL may hold. An EDL is read name by name, so its memory is that of its
// names; a larger or endless file (a device, a pipe) is refused instead of exhausting memory.
inline constexpr size_t kMaxEditListBytes = 256u << 20;

// XML lists are parsed whole: the text, plus a node of about 64 bytes for each element, text
// run and attribute, which a hostile list can pack two per 5 bytes (28 times its size). Both are
// bounded: 64 MiB, and 4,000,000 "<" and "=" (which bound the nodes), so a list of any shape
// costs at most about 520 MiB, while real lists pass (an indented FCP7 export of 60 MiB holds
// some 4,000,000).
inline constexpr size_t kMaxXmlListBytes = 64u << 20;
inline constexpr size_t kMaxXmlNodes = 4'000'000;

// "the edit list is larger than <limit>".
Error TooLarge(size_t maxBytes);
// "the edit list has more than <limit> XML nodes".
Error TooManyNodes(size_t maxNodes);

struct ParseResult {
  std::vector<std::string> Names;
  std::optional<Error> Err;
};

}  // namespace tandrel::conform
