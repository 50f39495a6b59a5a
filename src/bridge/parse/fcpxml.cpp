/*
 * Reads an XML document up to a byte limit, collects the src of each asset under resources and of
 * its media-rep children, and turns each usable source into a base name with image-sequence range
 * and R3D sequence parts removed.
 */
#include "bridge/parse/fcpxml.h"

#include "bridge/parse/names.h"
#include "bridge/parse/xml_record.h"

namespace tandrel::parse::fcpxml {

ParseResult ParseDocument(std::string_view document) {
  auto doc = xml::Load(document);
  // A load failure gives no names, only the error.
  if (!doc) return {{}, doc.error()};
  pugi::xml_node root = xml::Root(**doc);

  std::vector<std::string> sources;
  for (pugi::xml_node resources : xml::Children(root, "resources")) {
    for (pugi::xml_node asset : xml::Children(resources, "asset")) {
      // Media-rep sources come before the asset's own src; duplicates are kept.
      for (pugi::xml_node rep : xml::Children(asset, "media-rep")) {
        sources.push_back(xml::Attribute(rep, "src"));
      }
      sources.push_back(xml::Attribute(asset, "src"));
    }
  }

  ParseResult out;
  for (const std::string& source : sources) {
    // Empty sources and those QueryUnescape rejects are skipped without failing the result.
    if (source.empty()) continue;
    auto path = QueryUnescape(source);
    if (!path) continue;
    out.Names.push_back(RemoveR3DSequence(RemoveImageSequenceRange(PathBase(*path))));
  }
  return out;
}

ParseResult Parse(std::istream& in, size_t maxBytes) {
  auto text = xml::ReadAll(in, maxBytes);
  if (!text) return {{}, text.error()};
  return ParseDocument(*text);
}

}  // namespace tandrel::parse::fcpxml
