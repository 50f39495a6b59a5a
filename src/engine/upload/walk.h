// The local side of an upload: reading the paths the host gave and walking folders into upload
// items in tree order.
//
// The walk is depth-first: each folder's entry comes before its contents, and a folder's entries
// come in the byte order of their names. Inside a walked folder symbolic links are never
// followed (they are left out), ".DS_Store" entries are left out (a folder of that name with
// everything in it), hidden entries (names beginning with '.') are left out unless asked for, and
// anything that cannot be uploaded becomes a skipped item through the handler: an entry that
// cannot be read, a folder that cannot be listed, a name that is not valid UTF-8 (it would reach
// the service garbled), anything but a regular file or a folder.
//
// Stateless; may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "engine/transfer/job_item.h"
#include "engine/upload/file.h"

namespace tandrel::upload {

// Records a path that cannot be uploaded (the job's AddSkippedItem). `info` is what was read of
// the entry, if anything.
using SkippedItemHandler = std::function<void(
    const std::string& path, const std::optional<EntryInfo>& info, const Error& err)>;

struct FolderContents {
  // The root's Folder, then everything below it in walk order (upload Files and Folders).
  std::vector<std::shared_ptr<transfer::JobItem>> Items;
  std::optional<Error> Err;  // the root itself could not be read: Items is empty
};

// Walks the folder at `rootPath` (any form: trailing separators and "." or ".." elements are
// cleaned first). The root's Folder gets `parentAssetID`; everything else names its parent
// Folder's item ID. The walk stops, with what it has, once `ctx` (the job's; may be null) ends.
// It reads no file: an entry costs one lstat, and its content type waits for its turn.
FolderContents GetFolderContents(const ContextPtr& ctx, const std::string& rootPath,
                                 const std::string& parentAssetID, const std::string& jobID,
                                 bool includeHidden, const SkippedItemHandler& skippedItemHandler);

// `path` without trailing separators and with "." and ".." elements resolved lexically.
std::string CleanPath(const std::string& path);

// The last element of `path` ("/" and "\" both separate; trailing separators are dropped).
std::string BaseName(const std::string& path);

// What stat (following links, or not) reads of an entry. Following, Info.NamedByLink tells
// whether the path itself is a link.
struct StatResult {
  EntryInfo Info;
  bool IsDir = false;
  bool IsRegular = false;
  bool IsLink = false;
};
Result<StatResult> StatPath(const std::string& path, bool followLinks);

}  // namespace tandrel::upload
