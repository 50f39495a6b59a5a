// Content type of a local file by content sniffing (libmagic).
//
// Only the start of the file is read (kMimeSniffBytes): a type is asked for once per file, when
// its asset is created, and must not cost a read of the file. libmagic handles are not safe for
// concurrent use, so each detection borrows one from a small pool; the pool's lock is held only
// to take or return a handle, never while libmagic works. Any task may call.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/error.h"

namespace tandrel::upload {

inline constexpr const char* kDefaultMimeType = "application/octet-stream";
// How much of a file's start the detection reads.
inline constexpr size_t kMimeSniffBytes = 64 * 1024;

// The MIME type libmagic finds in `head` (the start of a file), or kDefaultMimeType when it cannot
// tell (no magic database, an unknown form).
std::string DetectMimeType(std::span<const char> head);

// The MIME type of the file open as `fd` from its first kMimeSniffBytes (read at offset 0, the
// descriptor's position left alone); fails only when the file cannot be read.
Result<std::string> DetectMimeTypeOf(int fd, const std::string& name);

}  // namespace tandrel::upload
