// ByteRange: the bytes of a file that one part covers.
#pragma once

#include <cstdint>

namespace tandrel::transfer {

struct ByteRange {
  int64_t Offset = 0;
  int64_t Length = 0;  // 0 for a part that covers the whole object (no Range header)
  bool operator==(const ByteRange&) const = default;
};

}  // namespace tandrel::transfer
