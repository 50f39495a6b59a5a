// Reader and Writer: the byte streams that request and response bodies flow through.
//
// A Reader fills up to buf.size() bytes and returns how many it wrote; 0 means end of input. A
// Writer takes the whole buffer or fails. Both may block (on the disk, on a bandwidth pool) and
// report failure as an Error value. They are plain callables so that wrappers (progress counting,
// bandwidth sharing, tees) compose without class hierarchies.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "common/error.h"

namespace tandrel::httputils {

using Reader = std::function<Result<size_t>(std::span<char> buf)>;
using Writer = std::function<Result<void>(std::span<const char> data)>;

}  // namespace tandrel::httputils
