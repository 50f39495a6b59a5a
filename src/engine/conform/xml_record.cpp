#include "engine/conform/xml_record.h"

#include "common/format.h"
#include "engine/conform/parse_result.h"

namespace tandrel::conform::xml {

namespace {

std::string_view LocalElementName(const char* name) {
  std::string_view s(name);
  size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

}  // namespace

Result<std::string> ReadAll(std::istream& in, size_t maxBytes) {
  std::string text;
  // A file's size is known: refuse it unread, or read it into one allocation of its size.
  if (const auto start = in.tellg(); start != std::istream::pos_type(-1) &&
                                     in.seekg(0, std::ios::end)) {
    const auto size = static_cast<size_t>(in.tellg() - start);
    in.seekg(start);
    if (size > maxBytes) return Fail(TooLarge(maxBytes));
    text.reserve(size + 1);  // and Load's terminator
  }
  in.clear();
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes) return Fail(TooLarge(maxBytes));
  }
  if (in.bad()) return Fail("the edit list could not be read");
  return text;
}

std::string OwnedText(std::string_view text) {
  std::string owned;
  owned.reserve(text.size() + 1);
  owned.assign(text);
  return owned;
}

ParseResult ReadDocument(std::string_view document, NamesFromText read) {
  return read(OwnedText(document));
}

ParseResult ReadStream(std::istream& in, size_t maxBytes, NamesFromText read) {
  auto text = ReadAll(in, maxBytes);
  if (!text) return {{}, text.error()};
  return read(std::move(*text));
}

Result<std::unique_ptr<Document>> Load(std::string text, size_t maxNodes) {
  // Every element, comment, declaration and CDATA section opens with "<", a text run lies between
  // two of them, and every attribute has its "=": their count bounds the nodes pugixml makes
  // (UTF-16 text counts its code units' bytes, which can only overcount).
  size_t markup = 1;
  for (char c : text) markup += c == '<' || c == '=';
  if (markup > maxNodes) return Fail(TooManyNodes(maxNodes));

  auto document = std::make_unique<Document>();
  document->text = std::move(text);
  // pugixml parsing in place stops at the buffer's last byte: a terminator of our own keeps the
  // whole text in the document (and error offsets where they belong). UTF-16 and UTF-32 texts
  // are converted into a buffer of pugixml's, which drops the odd byte.
  document->text.push_back('\0');
  // No parse_doctype: the DTD is skipped, never interpreted. parse_ws_pcdata_single keeps the
  // white space of an element that holds nothing else, as it is part of a name.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                           pugi::parse_wconv_attribute | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result result = document->doc.load_buffer_inplace(
      document->text.data(), document->text.size(), options, pugi::encoding_auto);
  if (!result) {
    return Fail(Sprintf("XML syntax error at offset %lld: %s",
                        static_cast<long long>(result.offset), result.description()));
  }
  if (!document->doc.document_element()) {
    return Fail("XML syntax error: the document has no element");
  }
  return document;
}

pugi::xml_node Root(const Document& document) { return document.doc.document_element(); }

std::vector<pugi::xml_node> Children(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalElementName(child.name()) == name) out.push_back(child);
  }
  return out;
}

pugi::xml_node Child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalElementName(child.name()) == name) return child;
  }
  return {};
}

std::string Attribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a : node.attributes()) {
    if (LocalElementName(a.name()) == name) return a.value();
  }
  return {};
}

std::string Text(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

}  // namespace tandrel::conform::xml
