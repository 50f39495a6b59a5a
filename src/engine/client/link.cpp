/*
 * Parses a Link header into its first, last, prev and next URLs: the header is cut into parts at
 * top-level commas, and each part yields one bracketed URL and the relation written around it.
 */
#include "engine/client/link.h"

#include <vector>

namespace tandrel::client {

namespace {

// The header's parts: split at commas that are not inside <...>.
std::vector<std::string_view> SplitLinkHeader(std::string_view header) {
  std::vector<std::string_view> parts;
  bool inURL = false;
  size_t start = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    char c = header[i];
    // Only an unbracketed '<' opens a URL and only a '>' inside one closes it, so commas within a
    // URL never split.
    if (c == '<' && !inURL) {
      inURL = true;
    } else if (c == '>' && inURL) {
      inURL = false;
    } else if (c == ',' && !inURL) {
      parts.push_back(header.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last comma is always a part, even when empty.
  parts.push_back(header.substr(start));
  return parts;
}

}  // namespace

std::optional<Link> NewLink(std::string_view header) {
  if (header.empty()) return std::nullopt;
  Link link;
  for (std::string_view part : SplitLinkHeader(header)) {
    size_t open = part.find('<');
    if (open == std::string_view::npos) continue;
    size_t close = part.find('>', open + 1);
    if (close == std::string_view::npos) continue;
    std::string url(part.substr(open + 1, close - open - 1));
    if (url.starts_with("http://")) url.replace(0, 7, "https://");
    // The relation is read outside the brackets, so a URL never names one.
    std::string params(part.substr(0, open));
    params.append(part.substr(close + 1));
    // A part naming several relations keeps only the first of first, last, prev and next that it
    // contains.
    if (params.find("rel=\"first\"") != std::string::npos) {
      link.First = std::move(url);
    } else if (params.find("rel=\"last\"") != std::string::npos) {
      link.Last = std::move(url);
    } else if (params.find("rel=\"prev\"") != std::string::npos) {
      link.Prev = std::move(url);
    } else if (params.find("rel=\"next\"") != std::string::npos) {
      link.Next = std::move(url);
    }
  }
  return link;
}

}  // namespace tandrel::client
