// The Final Cut Pro 7 XML (xmeml) reader: the media names of the sequences of an interchange
// file, at the root or inside projects.
//
// The file records of each sequence (its own, then those of the clip items of its video tracks,
// then of its audio tracks) name their media by a file URL ("pathurl"); the name is the URL's last
// path element, percent-decoded, with image-sequence digits (when the file has a duration), a
// bracketed frame range and an R3D segment suffix taken out. Clip items that reference a file
// only by its ID carry no URL and are skipped. Bins and clips outside sequences are not read.
// Stateless; may be called from any task.
#pragma once

#include <istream>
#include <string_view>

#include "engine/conform/parse_result.h"

namespace tandrel::conform::fcp7xml {

// Names in document order; on malformed XML or a "duration" that is not a 32-bit integer, the
// error and no names.
ParseResult ParseDocument(std::string_view document);
// ParseDocument of the whole stream; a stream beyond `maxBytes` is refused, and so is a
// document of more than kMaxXmlNodes nodes.
ParseResult Parse(std::istream& in, size_t maxBytes = kMaxXmlListBytes);

}  // namespace tandrel::conform::fcp7xml
