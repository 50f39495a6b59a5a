/*
 * Formats search results as titled text blocks for the job log; every type and name goes through
 * EscapeControls before it is joined.
 */
#include "engine/conform/search_report.h"

#include "common/format.h"

namespace tandrel::conform {

namespace {

std::string block(const std::string& title, const std::vector<std::string>& lines) {
  // The underline counts bytes, so "✅ Found 2 files" gets 17 "=" because the mark takes three
  // bytes.
  std::string out = "\n" + title + "\n" + std::string(title.size(), '=') + "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    // Entries are joined without a trailing separator and one final line end is added, so an empty
    // list ends in a blank line.
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out + "\n";
}

std::vector<std::string> escaped(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(EscapeControls(name));
  return out;
}

}  // namespace

std::string PrettyPrintList(const std::string& title, const std::vector<std::string>& list) {
  return block(title, escaped(list));
}

std::string PrettyPrintReport(const std::vector<FoundAsset>& found,
                              const std::vector<std::string>& missing) {
  std::vector<std::string> lines;
  for (const auto& f : found) {
    lines.push_back(Sprintf("(%s) %s\t| matching: %s", EscapeControls(f.Asset.Type).c_str(),
                            EscapeControls(f.Asset.Name).c_str(),
                            EscapeControls(f.MatchedSearchName).c_str()));
  }
  // Found lines are escaped field by field; the missing names are escaped by PrettyPrintList.
  return block(Sprintf("\xe2\x9c\x85 Found %zu files", found.size()), lines) +
         PrettyPrintList(Sprintf("\xe2\x9d\x8c Missing %zu files", missing.size()), missing);
}

}  // namespace tandrel::conform
