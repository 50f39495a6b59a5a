#include "bridge/search/report.h"

#include "common/format.h"

namespace tandrel::search {

std::string PrettyPrintList(const std::string& title, const std::vector<std::string>& list) {
  std::string out = "\n" + title + "\n" + std::string(title.size(), '=') + "\n";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += "\n";
    out += list[i];
  }
  return out + "\n";
}

std::string PrettyPrintReport(const std::vector<FoundAsset>& found,
                              const std::vector<std::string>& missing) {
  std::vector<std::string> lines;
  for (const auto& f : found) {
    lines.push_back(Sprintf("(%s) %s\t| matching: %s", f.Asset.Type.c_str(), f.Asset.Name.c_str(),
                            f.MatchedSearchName.c_str()));
  }
  return PrettyPrintList(Sprintf("\xe2\x9c\x85 Found %zu files", found.size()), lines) +
         PrettyPrintList(Sprintf("\xe2\x9d\x8c Missing %zu files", missing.size()), missing);
}

}  // namespace tandrel::search
