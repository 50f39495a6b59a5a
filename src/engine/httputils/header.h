// Headers: the header fields of one HTTP request or response, and the readers of the values that
// part transfers and job logs need.
//
// Names match without regard to case. Set and Add store a name in its canonical capitalisation
// ("x-tandrel-client" becomes "X-Tandrel-Client"), which is also how request headers go on the
// wire. Entries keep their order. A Headers value is not synchronised: one task owns it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::httputils {

// "content-type" -> "Content-Type": the first letter and every letter after "-" in upper case,
// the rest in lower case. Names with characters outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends a value, keeping earlier ones.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// The "Content-Length" header as a signed 64-bit integer; `def` when it is missing or does not
// parse.
int64_t GetContentLength(const Headers& headers, int64_t def);

// The total of a "Content-Range: bytes <first>-<last>/<total>" header when it is at least both
// the first and the last byte; 0 when the header is missing, malformed (an unknown total "*"
// among them) or inconsistent.
int64_t GetTotalContentLength(const Headers& headers);

// The value of the first entry whose name equals `name` without regard to case and whose value is
// not empty; else `def`.
std::string GetOrDefault(const std::map<std::string, std::string>& headers, std::string_view name,
                         std::string_view def);

}  // namespace tandrel::httputils
