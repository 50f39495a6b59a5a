// Small text helpers that several parts of the tree share: ASCII case, white space at the ends,
// the last element of a path. Stateless; any task may call them.
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// `s` with ASCII letters in lower case; other bytes (UTF-8 among them) unchanged.
std::string AsciiLower(std::string_view s);

// `s` without the white space (space, tab, line ends, vertical tab, form feed) at either end.
std::string_view TrimSpace(std::string_view s);

// The last element of a "/"-separated path: trailing "/" are dropped first; "" gives "." and a
// path of only "/" gives "/".
std::string PathBase(std::string_view path);

}  // namespace tandrel
