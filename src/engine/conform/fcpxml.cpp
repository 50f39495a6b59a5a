/*
 * Collects the file URLs that an FCPXML document's resources declare and reduces each one to a
 * media name; the shared XML helpers load the text and hand it to FromText.
 */
#include "engine/conform/fcpxml.h"

#include "common/strings.h"
#include "engine/conform/names.h"
#include "engine/conform/xml_record.h"

namespace tandrel::conform::fcpxml {

namespace {

ParseResult FromText(std::string text) {
  auto doc = xml::Load(std::move(text));
  if (!doc) return {{}, doc.error()};
  pugi::xml_node root = xml::Root(**doc);

  // URLs are gathered first in document order: for each asset, its media-rep sources and then its
  // own src.
  std::vector<std::string> sources;
  for (pugi::xml_node resources : xml::Children(root, "resources")) {
    for (pugi::xml_node asset : xml::Children(resources, "asset")) {
      for (pugi::xml_node rep : xml::Children(asset, "media-rep")) {
        sources.push_back(xml::Attribute(rep, "src"));
      }
      sources.push_back(xml::Attribute(asset, "src"));
    }
  }

  ParseResult out;
  for (const std::string& source : sources) {
    // Empty sources and sources with a malformed percent escape give no name, so there can be
    // fewer names than sources.
    if (source.empty()) continue;
    auto path = QueryUnescape(source);
    if (!path) continue;
    // FCPXML gives no duration here, so image-sequence digits stay and only a bracketed range and
    // an R3D suffix go.
    out.Names.push_back(RemoveR3DSequence(RemoveImageSequenceRange(PathBase(*path))));
  }
  return out;
}

}  // namespace

ParseResult ParseDocument(std::string_view document) {
  return xml::ReadDocument(document, FromText);
}

ParseResult Parse(std::istream& in, size_t maxBytes) {
  return xml::ReadStream(in, maxBytes, FromText);
}

}  // namespace tandrel::conform::fcpxml
