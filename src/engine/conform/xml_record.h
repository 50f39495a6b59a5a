// Reading edit-list XML documents the way their record tables describe them: elements and
// attributes are matched by local name whatever their namespace prefix, and only among the
// direct children of an element.
//
// Documents come from outside. pugixml parses them without recursion, never reads a DTD and
// never expands entities (a reference to a declared entity stays literal text), so hostile
// nesting or entity bombs cost at most memory in proportion to the file. A document is parsed in
// place in its own text (no second copy), and only after a count of its markup has shown that
// its nodes stay within the limit: the text and the nodes are both bounded.
// Stateless; may be called from any task.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/conform/parse_result.h"

namespace tandrel::conform::xml {

// The whole stream, refused beyond `maxBytes` (a stream that can seek is refused before it is
// read).
Result<std::string> ReadAll(std::istream& in, size_t maxBytes);

// A copy of `text` with room for Load's terminator.
std::string OwnedText(std::string_view text);

// How a reader takes the names from a document's whole text (its own, to be parsed in place).
using NamesFromText = ParseResult (*)(std::string text);
// A reader's two entries: a document given as text, and one read from `in` (refused beyond
// `maxBytes`, as ReadAll refuses it).
ParseResult ReadDocument(std::string_view document, NamesFromText read);
ParseResult ReadStream(std::istream& in, size_t maxBytes, NamesFromText read);

// A parsed document and the text its nodes point into.
struct Document {
  std::string text;
  pugi::xml_document doc;
};

// Parses `text`; an error for a document that may hold more than `maxNodes` nodes (elements,
// text runs and attributes, bounded by its count of "<" and "="), for malformed XML or a
// document without any element.
Result<std::unique_ptr<Document>> Load(std::string text, size_t maxNodes = kMaxXmlNodes);

// The root element (its own name is not looked at).
pugi::xml_node Root(const Document& document);

// The direct child elements of `node` whose local name is `name`, in document order.
std::vector<pugi::xml_node> Children(pugi::xml_node node, std::string_view name);
// The first of them, or an empty node.
pugi::xml_node Child(pugi::xml_node node, std::string_view name);
// The value of the first attribute whose local name is `name`; empty when there is none.
std::string Attribute(pugi::xml_node node, std::string_view name);
// The character data directly inside `node` (text and CDATA, not that of nested elements).
std::string Text(pugi::xml_node node);

}  // namespace tandrel::conform::xml
