// File utilities shared by the download, upload, log and search code: whether a path exists, file
// names made safe for the local file system, a free path next to existing files, a file's size and
// xxHash64 checksum, and a name without its extension.
//
// All functions are stateless and may be called from any task. Only GetFileSize and XXHash fail;
// they return the file system's error (its text names the operation and the path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tandrel::fileutils {

// False only when the file system answers that the path does not exist; true on success and on
// every other failure (a denied access, for example). Symbolic links are followed.
bool PathExists(const std::filesystem::path& path);

// `name` made safe as a file name: an empty name becomes "Untitled", trailing spaces are dropped
// (so a name of spaces only becomes empty), and each of : / \ " < > | ? * and every control
// character (below U+0020, and U+007F; a NUL included) becomes "-". Nothing else changes.
std::string CleanupFileName(std::string_view name);

// The longest name a file system takes, in bytes (NAME_MAX on Linux and macOS).
inline constexpr size_t kMaxNameBytes = 255;

// `name` cut to at most `maxBytes` bytes on a UTF-8 character boundary. The extension (as
// RemoveExtension splits it) is kept when it is at most a quarter of `maxBytes`; the base is cut.
std::string TrimFileName(std::string_view name, size_t maxBytes = kMaxNameBytes);

// "<base> <n><ext>" for `name` split as RemoveExtension does, the base cut (TrimFileName) so
// that the whole stays within `maxBytes`.
std::string NumberedName(std::string_view name, int64_t n, size_t maxBytes = kMaxNameBytes);

// The key under which two names count as the same entry on the file systems editors use
// (case-insensitive, normalisation-insensitive): `name` NFC-normalised and case-folded.
std::string NameKey(std::string_view name);

// Removes the entry `name` of the folder open as `dirfd`: a file or a symbolic link itself (never
// what it points to), a directory with its content, walked through descriptors so that no link
// inside is followed. Missing is success.
Result<void> RemoveEntryAt(int dirfd, const std::string& name);

// `folder` and `name` joined with "/" and cleaned lexically (duplicate separators and "." and ".."
// elements resolved, no trailing separator; "." for an empty result). Unlike path concatenation,
// an absolute `name` is joined below `folder`, not put in its place.
std::string Join(std::string_view folder, std::string_view name);

// The first path among folder/name, folder/"<base> 1<ext>", folder/"<base> 2<ext>", ... that does
// not exist, where base and ext split `name` as RemoveExtension does (NumberedName). `name` is
// expected to be a single cleaned file name. Symbolic links count as present, never followed.
// Fails after kMaxNumberedNames candidates, or when the file system answers anything but "does
// not exist" (a name too long, a denied access). Not atomic with the later creation of the file.
inline constexpr int64_t kMaxNumberedNames = 10000;

// Whether an entry of that name is present; fails for an answer that is neither.
using NameTakenFunc = std::function<Result<bool>(const std::string& name)>;
// The first of `name`, NumberedName(name, 1), NumberedName(name, 2), ... that `taken` finds free;
// fails with taken's error, or after kMaxNumberedNames candidates.
Result<std::string> FirstFreeName(std::string_view name, const NameTakenFunc& taken);
// Whether `path` names an entry (a symbolic link itself, dangling or not); fails on any answer
// but "does not exist".
Result<bool> EntryExists(const std::string& path);

Result<std::string> UniquePath(std::string_view name, const std::filesystem::path& folder);

// The size of the file at `path` (symbolic links followed).
Result<int64_t> GetFileSize(const std::filesystem::path& path);

// The xxHash64 (seed 0) of the file's contents as 16 lower-case hexadecimal digits. The file is
// streamed in large sequential reads, never held whole in memory, and closed on every path.
Result<std::string> XXHash(const std::filesystem::path& path);
// The same for the file open as `fd`, read from its start at explicit offsets (the descriptor's
// position is left alone, so readers may share it); `name` names the file in errors.
Result<std::string> XXHashOf(int fd, std::string_view name);

// `name` without its extension: the text from the last "." of the last path element (the part
// after the last "/" or "\") is removed. With no dot there, `name` is returned whole; ".bashrc"
// becomes empty.
std::string RemoveExtension(std::string_view name);

}  // namespace tandrel::fileutils
