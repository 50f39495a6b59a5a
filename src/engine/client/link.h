// Link: the paging URLs of a "Link" response header (RFC 8288 style):
//   <https://host/v2/assets/1/children?page=2&sort=name,id>; rel="next", <...>; rel="last"
//
// The header is split only at commas outside angle brackets, since the URLs themselves may hold
// commas (the children listing's own query "sort=name,id"). Each part's URL is the text between
// its first "<" and the following ">"; a leading "http://" becomes "https://". The part's
// relation (rel="first", "last", "prev" or "next", tested in that order outside the brackets)
// decides the field; parts without a URL or a known relation are ignored, and a later part
// overwrites an earlier one of the same relation. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::client {

struct Link {
  std::string First;
  std::string Last;
  std::string Prev;
  std::string Next;
};

// Nothing for an empty header.
std::optional<Link> NewLink(std::string_view header);

}  // namespace tandrel::client
