// HttpResponse: the status, headers and body of one answer of the service's API, as the API client
// hands it to its callers. Header names are matched without regard to case. A plain value.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

namespace tandrel::client {

// Orders texts by their ASCII lower-case form (header names are case-insensitive).
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  }
};

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpResponse {
  int status = 0;
  HeaderMap headers;
  std::string body;
};

}  // namespace tandrel::client
