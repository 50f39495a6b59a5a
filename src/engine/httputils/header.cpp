/*
 * Keeps an ordered header list whose lookups ignore ASCII case and which may hold duplicates.
 * Names are stored in canonical form. Also parses Content-Length and the total of a Content-Range,
 * returning a fallback on malformed text.
 */
#include "engine/httputils/header.h"

#include <charconv>
#include <optional>

namespace tandrel::httputils {

namespace {

// Only A–Z are folded; any other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The HTTP token character set for field names.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A decimal integer with an optional sign that spans the whole text, as strconv.ParseInt reads
// it; nothing on overflow.
std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars accepts '-' but not '+', so a leading '+' is stripped here. "+-5" is rejected.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow (result_out_of_range) and trailing text such as "12x" both give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads a decimal integer (optional sign) at the front of `s` and drops it from `s`.
std::optional<int64_t> TakeInt(std::string_view& s) {
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // A lone sign or no digits leaves `s` untouched.
  if (n == digits) return std::nullopt;
  auto v = ParseInt64(s.substr(0, n));
  s.remove_prefix(n);
  return v;
}

bool TakeLiteral(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // A name with any non-token character, such as a space or colon, is kept exactly as given.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after each '-' and the first letter are made upper case, and all others lower.
    // For example, "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first means Set leaves a single entry, and it moves to the end.
  Del(name);
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    // The first match wins. A missing header and an empty value both give "".
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

int64_t GetContentLength(const Headers& headers, int64_t def) {
  // Missing or malformed text gives def. A signed value such as "-1" is returned as is.
  return ParseInt64(headers.Get("Content-Length")).value_or(def);
}

int64_t GetTotalContentLength(const Headers& headers) {
  std::string value = headers.Get("Content-Range");
  std::string_view s = value;
  if (!TakeLiteral(s, "bytes ")) return 0;
  auto first = TakeInt(s);
  if (!first || !TakeLiteral(s, "-")) return 0;
  auto last = TakeInt(s);
  if (!last || !TakeLiteral(s, "/")) return 0;
  auto total = TakeInt(s);
  if (!total) return 0;
  // A total below either bound counts as malformed. A total equal to last, as in "bytes
  // 0-1000/1000", is accepted.
  if (*total < *first || *total < *last) return 0;
  return *total;
}

std::string GetOrDefault(const std::map<std::string, std::string>& headers, std::string_view name,
                         std::string_view def) {
  for (const auto& [k, v] : headers) {
    // Empty values are skipped, and the map is searched in key order, so the first non-empty
    // case-insensitive match wins.
    if (!v.empty() && EqualFold(k, name)) return v;
  }
  return std::string(def);
}

}  // namespace tandrel::httputils
