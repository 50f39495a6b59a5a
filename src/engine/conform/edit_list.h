// The entry of conform downloads into the edit-list readers: the media names an edit list uses,
// each once, in the order the list first names them.
//
// Stateless; may be called from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/conform/parse_result.h"

namespace tandrel::conform {

// Reads the file at `filePath` with the reader its extension chooses (case aside): "edl" an EDL,
// "xml" a Final Cut Pro 7 XML, "fcpxml" an FCPXML. Errors: "<ext> extension. File is
// unsupported" for any other extension (empty when the name has none), the open error, or the
// reader's error together with the names it read before it.
ParseResult GetFileNamesFromFile(const std::string& filePath);

// The cleaned extension of a path: after the last "." of its last element ("/" or "\"
// separated), lower case, without dots.
std::string FileExtension(std::string_view filePath);

// Keeps the first occurrence of each name (exact comparison), in order.
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& names);

}  // namespace tandrel::conform
