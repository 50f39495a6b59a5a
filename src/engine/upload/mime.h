// Content type of a local file by content sniffing (libmagic).
//
// DetectMimeType may be called from any task: one process-wide magic cookie, loaded on first use,
// is guarded by a leaf lock.
#pragma once

#include <string>

namespace tandrel::upload {

inline constexpr const char* kDefaultMimeType = "application/octet-stream";

// The MIME type libmagic finds in the file's content (links followed), or kDefaultMimeType when
// it cannot tell (unreadable file, no magic database).
std::string DetectMimeType(const std::string& path);

}  // namespace tandrel::upload
