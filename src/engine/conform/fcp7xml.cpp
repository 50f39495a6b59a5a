/*
 * Reads the media names of a Final Cut Pro 7 XML document. Once xml::Load has loaded the document,
 * a Collector walks the sequences under the root and under each project's children, and turns
 * every file element into a record of its last pathurl and last duration. The first decoding error
 * stops collecting and discards every name. Otherwise each non-empty pathurl that unescapes is
 * reduced to its base name, and its image or R3D sequence numbering is removed.
 */
#include "engine/conform/fcp7xml.h"

#include <charconv>
#include <cstdint>

#include "common/format.h"
#include "common/strings.h"
#include "engine/conform/names.h"
#include "engine/conform/xml_record.h"

namespace tandrel::conform::fcp7xml {

namespace {

struct FileRecord {
  std::string PathURL;
  // Stays 0 when the file element has no duration.
  int32_t Duration = 0;
};

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(space);
  // Text that is all white space gives an empty view, which ParseDuration reads as 0.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// std::from_chars accepts a leading "-" but not "+", so a "+" is removed by hand, and "+-3" is
// refused by the extra check. " +3\n" trims to "+3", drops the plus and reads 3; "12x" stops
// before the "x", so end falls short.
Result<int32_t> ParseDuration(const std::string& text) {
  std::string_view s = trimmed(text);
  if (s.empty()) return 0;
  const bool plus = s.starts_with('+');
  std::string_view digits = plus ? s.substr(1) : s;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      (plus && digits.starts_with('-'))) {
    // The quoted text is the trimmed one, without surrounding white space.
    return Fail("XML decoding error: duration " + Quote(s) + " is not a 32-bit integer");
  }
  return value;
}

// A "file" element as a record; a later element of the same name replaces an earlier one.
Result<FileRecord> ReadFileRecord(pugi::xml_node file) {
  FileRecord out;
  auto urls = xml::Children(file, "pathurl");
  // When there are several, the last pathurl wins.
  if (!urls.empty()) out.PathURL = xml::Text(urls.back());
  auto durations = xml::Children(file, "duration");
  if (!durations.empty()) {
    auto d = ParseDuration(xml::Text(durations.back()));
    if (!d) return Fail(d.error());
    out.Duration = *d;
  }
  return out;
}

// Holds the first error and the records in document order; once err is set, add ignores every
// later file.
class Collector {
 public:
  std::optional<Error> err;
  std::vector<FileRecord> files;

  void add(pugi::xml_node file) {
    if (err) return;
    auto rec = ReadFileRecord(file);
    if (!rec) {
      err = rec.error();
      return;
    }
    files.push_back(std::move(*rec));
  }

  // Follows media/<kind>/track/clipitem and reads only the file found by xml::Child in each clip
  // item.
  void FromTracks(pugi::xml_node media, std::string_view kind) {
    for (pugi::xml_node part : xml::Children(media, kind)) {
      for (pugi::xml_node track : xml::Children(part, "track")) {
        for (pugi::xml_node item : xml::Children(track, "clipitem")) {
          if (auto file = xml::Child(item, "file")) add(file);
        }
      }
    }
  }

  // Within each sequence, the file children directly under it come before those under its media
  // tracks.
  void FromSequences(pugi::xml_node parent) {
    for (pugi::xml_node sequence : xml::Children(parent, "sequence")) {
      for (pugi::xml_node file : xml::Children(sequence, "file")) add(file);
      for (pugi::xml_node media : xml::Children(sequence, "media")) {
        FromTracks(media, "video");
        FromTracks(media, "audio");
      }
    }
  }
};

ParseResult FromText(std::string text) {
  auto doc = xml::Load(std::move(text));
  if (!doc) return {{}, doc.error()};
  pugi::xml_node root = xml::Root(**doc);

  Collector c;
  // Sequences directly under the root are read first, then those in each project's children;
  // elements anywhere else are not read.
  c.FromSequences(root);
  for (pugi::xml_node project : xml::Children(root, "project")) {
    for (pugi::xml_node children : xml::Children(project, "children")) c.FromSequences(children);
  }
  // A decoding error returns no names, not even those read before it.
  if (c.err) return {{}, c.err};

  ParseResult out;
  for (const FileRecord& file : c.files) {
    if (file.PathURL.empty()) continue;
    auto path = QueryUnescape(file.PathURL);
    // A path URL that cannot be unescaped is skipped without any error.
    if (!path) continue;
    // The reductions run from the inside out: first the base name, then the frame digits, which
    // are judged with the duration, then the sequence range, then the R3D numbering.
    out.Names.push_back(RemoveR3DSequence(
        RemoveImageSequenceRange(RemoveDigitsIfImageSequence(PathBase(*path), file.Duration))));
  }
  return out;
}

}  // namespace

// Both entry points end in FromText; this one takes text already in memory.
ParseResult ParseDocument(std::string_view document) {
  return xml::ReadDocument(document, FromText);
}

// This one reads the stream through xml::ReadStream, with maxBytes as its size limit.
ParseResult Parse(std::istream& in, size_t maxBytes) {
  return xml::ReadStream(in, maxBytes, FromText);
}

}  // namespace tandrel::conform::fcp7xml
