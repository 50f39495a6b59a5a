// The FCPXML reader: the media names of the assets that an FCPXML file's resources declare.
//
// Each asset names its media by file URLs: those of its media representations ("media-rep"),
// then its own "src". The name is the URL's last path element, percent-decoded, with a
// bracketed frame range and an R3D segment suffix taken out (image-sequence digits stay).
// Stateless; may be called from any task.
#pragma once

#include <istream>
#include <string_view>

#include "engine/conform/parse_result.h"

namespace tandrel::conform::fcpxml {

// Names in document order; on malformed XML the error and no names.
ParseResult ParseDocument(std::string_view document);
// ParseDocument of the whole stream; a stream beyond `maxBytes` is refused, and so is a
// document of more than kMaxXmlNodes nodes.
ParseResult Parse(std::istream& in, size_t maxBytes = kMaxXmlListBytes);

}  // namespace tandrel::conform::fcpxml
