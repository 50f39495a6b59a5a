#include "engine/conform/edl.h"

#include <string>

#include "common/format.h"

namespace tandrel::conform::edl {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Everything after the first ":", with every further ":" left out, trimmed.
std::string NameOf(std::string_view line) {
  std::string name;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return name;
  for (char c : line.substr(colon + 1)) {
    if (c != ':') name.push_back(c);
  }
  return std::string(trim(name));
}

// A path names a file by its last element: no name at the service holds "/" or "\", so the whole
// path (as Avid writes it) could never be found.
std::string LastPathElement(std::string name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  size_t sep = name.find_last_of("/\\");
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

}  // namespace

ParseResult Parse(std::istream& in, size_t maxBytes) {
  ParseResult out;
  std::string_view search = standardEDLSearchString;
  std::string line;
  size_t total = 0;
  int lineNumber = 0;
  while (true) {
    // Read one line, never holding more than the longest line allowed.
    line.clear();
    bool ended = false;  // a line feed closed the line
    bool tooLong = false;
    std::streambuf* buf = in.rdbuf();
    while (true) {
      int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
      if (c == std::char_traits<char>::eof()) break;
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() + 1 >= kMaxLineBytes) {
        tooLong = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (tooLong) {
      out.Err = Error(Sprintf("line %d of the EDL is longer than %zu bytes", lineNumber + 1,
                              kMaxLineBytes - 1));
      return out;
    }
    if (!ended && line.empty()) break;
    ++lineNumber;
    total += line.size() + (ended ? 1 : 0);
    if (total > maxBytes) {
      out.Err = TooLarge(maxBytes);
      return out;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (search == standardEDLSearchString && line.find(avidEDLSearchString) != std::string::npos) {
      search = avidEDLSearchString;
      out.Names.clear();
    }
    if (line.find(search) == std::string::npos) continue;
    std::string name = LastPathElement(NameOf(line));
    if (name.find("(NULL)") != std::string::npos) continue;
    out.Names.push_back(std::move(name));
    if (!ended) break;
  }
  return out;
}

}  // namespace tandrel::conform::edl
