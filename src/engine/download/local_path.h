// Local paths of downloaded assets: the local name of an asset, the path it gets in its folder
// under the host's conflict rule, and the placeholder that reserves a chosen path.
//
// Names come from the service and are outside input: a local name is always one element of a
// path, never empty, "." or "..", so a file or folder lands directly inside the folder it was
// planned for, and "overwrite" removes nothing but that one entry (a symbolic link there is
// removed itself, never what it points to).
//
// The functions are stateless and may be called from any task. The conflict rule and the
// placeholder are not atomic: two tasks choosing a path of the same name in the same folder at
// the same moment can both find it free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/download/conflict.h"

namespace tandrel::download {

// The local name of an asset called `name`: made safe by CleanupFileName, "." and ".." (also
// when the cleaning made them) become "-" and "--", and a name that cleans to nothing becomes
// "Untitled". A video downloaded as a proxy (`resolution` neither "" nor "original") is an
// .mp4: the name's extension is replaced (or ".mp4" appended when it has none).
std::string LocalName(std::string_view name, std::string_view resolution, bool isVideo);

// The path for an entry called `localName` (a LocalName) in `folder` under `setting`:
//   nothing there      the path itself;
//   "skip"             folders: the existing path (merged into); files: fails with "Skipping
//                      download because the <type> already exists: <path>" when the existing
//                      file has `filesize` bytes, else the path (downloaded over);
//   "keep-both"        the first free "<base> N<ext>" (UniquePath);
//   "overwrite"        the existing entry is removed (a directory with its content); fails with
//                      "Skipping download because the existing <type> can not be overwritten:
//                      <path>" when that fails;
//   any other value    the path itself.
// `assetType` is "file", "folder" or "version_stack". A `localName` that is not a single safe
// element is refused.
Result<std::string> createLocalPath(const std::string& localName, const std::string& assetType,
                                    int64_t filesize, const std::string& folder,
                                    const ConflictResolutionType& setting);

// Makes an empty file at `path` if nothing is there (permission bits 0660); an existing file is
// left as it is.
std::optional<Error> createPlaceholderFile(const std::string& path);

}  // namespace tandrel::download
