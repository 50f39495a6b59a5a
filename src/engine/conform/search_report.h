// The text report of a search for the job log: blocks of a title, a row of "=" as long as the
// title's UTF-8 bytes, and one entry per line. Names come from an edit list or the service: their
// control characters are escaped (EscapeControls), so a name can neither end its line nor forge
// another.
#pragma once

#include <string>
#include <vector>

#include "engine/conform/search.h"

namespace tandrel::conform {

// A line end, the title, a line end, one "=" per byte of the title, a line end, the entries
// (escaped) joined by line ends, a final line end.
std::string PrettyPrintList(const std::string& title, const std::vector<std::string>& list);

// The block "✅ Found <n> files" with one "(<type>) <name>\t| matching: <search name>" line per
// found asset, followed by the block "❌ Missing <n> files" with the missing names.
std::string PrettyPrintReport(const std::vector<FoundAsset>& found,
                              const std::vector<std::string>& missing);

}  // namespace tandrel::conform
