// Small helpers on lists and numbers shared by the engine. Pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::data {

// True when some element equals `s` exactly (case and length included).
inline bool Contains(std::span<const std::string> list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

constexpr int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }

}  // namespace tandrel::data
