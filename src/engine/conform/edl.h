// The EDL reader: the media names of a CMX 3600 style edit decision list.
//
// Names come from the comment lines an editor's export writes under each event: "* FROM CLIP
// NAME: <name>" (standard) or, in Avid exports, "* SOURCE FILE: <name or path>". Once a list
// shows a SOURCE FILE line, only those lines count and the clip names read before are dropped.
// Stateless; may be called from any task.
#pragma once

#include <istream>
#include <string_view>

#include "engine/conform/parse_result.h"

namespace tandrel::conform::edl {

inline constexpr std::string_view standardEDLSearchString = "FROM CLIP NAME";
inline constexpr std::string_view avidEDLSearchString = "SOURCE FILE";

// The longest line, line end included.
inline constexpr size_t kMaxLineBytes = 65536;

// Reads `in` line by line (LF or CR LF). The text after the first ":" of each matching line, with
// further colons removed and white space trimmed, is a name; "(NULL)" names nothing. A name that
// is a path (an Avid SOURCE FILE line) is reduced to its last element. A line longer than
// kMaxLineBytes, a list beyond `maxBytes` or a read error stops reading: the names so far
// come back with the error.
ParseResult Parse(std::istream& in, size_t maxBytes = kMaxEditListBytes);

}  // namespace tandrel::conform::edl
