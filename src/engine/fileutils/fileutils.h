// File utilities shared by the download, upload, log and search code: whether a path exists, file
// names made safe for the local file system, a free path next to existing files, a file's size and
// xxHash64 checksum, and a name without its extension.
//
// All functions are stateless and may be called from any task. Only GetFileSize and XXHash fail;
// they return the file system's error (its text names the operation and the path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tandrel::fileutils {

// False only when the file system answers that the path does not exist; true on success and on
// every other failure (a denied access, for example). Symbolic links are followed.
bool PathExists(const std::filesystem::path& path);

// `name` made safe as a file name: an empty name becomes "Untitled", trailing spaces are dropped
// (so a name of spaces only becomes empty), and each of : / \ " < > | ? * becomes "-". Nothing else
// changes.
std::string CleanupFileName(std::string_view name);

// `folder` and `name` joined with "/" and cleaned lexically (duplicate separators and "." and ".."
// elements resolved, no trailing separator; "." for an empty result). Unlike path concatenation,
// an absolute `name` is joined below `folder`, not put in its place.
std::string Join(std::string_view folder, std::string_view name);

// The first path among folder/name, folder/"<base> 1<ext>", folder/"<base> 2<ext>", ... that does
// not exist, where base and ext split `name` as RemoveExtension does. `name` is expected to be a
// single cleaned file name. The check is not atomic with the later creation of the file.
std::string UniquePath(std::string_view name, const std::filesystem::path& folder);

// The size of the file at `path` (symbolic links followed).
Result<int64_t> GetFileSize(const std::filesystem::path& path);

// The xxHash64 (seed 0) of the file's contents as 16 lower-case hexadecimal digits. The file is
// streamed in large sequential reads, never held whole in memory, and closed on every path.
Result<std::string> XXHash(const std::filesystem::path& path);

// `name` without its extension: the text from the last "." of the last path element (the part
// after the last "/" or "\") is removed. With no dot there, `name` is returned whole; ".bashrc"
// becomes empty.
std::string RemoveExtension(std::string_view name);

}  // namespace tandrel::fileutils
