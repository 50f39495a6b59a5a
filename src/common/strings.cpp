/*
 * Each helper works on a copy or a narrowed view and leaves its input unchanged.
 */
#include "common/strings.h"

#include <algorithm>
#include <cctype>

namespace tandrel {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char so that bytes of 0x80 and above reach tolower as non-negative
  // values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tandrel
