#include "bridge/parse/xml_record.h"

#include "bridge/parse/parse_result.h"
#include "common/format.h"

namespace tandrel::parse::xml {

namespace {

std::string_view LocalElementName(const char* name) {
  std::string_view s(name);
  size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

}  // namespace

Result<std::string> ReadAll(std::istream& in, size_t maxBytes) {
  std::string text;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes) return Fail(TooLarge(maxBytes));
  }
  if (in.bad()) return Fail("the edit list could not be read");
  return text;
}

Result<std::unique_ptr<pugi::xml_document>> Load(std::string_view text) {
  auto doc = std::make_unique<pugi::xml_document>();
  // No parse_doctype: the DTD is skipped, never interpreted. parse_ws_pcdata_single keeps the
  // white space of an element that holds nothing else, as it is part of a name.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                           pugi::parse_wconv_attribute | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result result =
      doc->load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
  if (!result) {
    return Fail(Sprintf("XML syntax error at offset %lld: %s",
                        static_cast<long long>(result.offset), result.description()));
  }
  if (!doc->document_element()) return Fail("XML syntax error: the document has no element");
  return doc;
}

pugi::xml_node Root(const pugi::xml_document& doc) { return doc.document_element(); }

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

}  // namespace tandrel::parse::xml
