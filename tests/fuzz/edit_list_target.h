// One input through the three edit-list readers, checking properties that hold for any bytes.
// Shared by the libFuzzer target (tests/fuzz/edit_list_fuzzer.cpp) and the seeded randomized unit
// test, so that CI exercises the same checks without clang.
//
// Properties, for the EDL, the FCP7 XML and the FCPXML reader alike:
//  - reading ends, and reading the same bytes again gives the same result;
//  - the result is bounded by the input: no more names than bytes plus one, no name longer than
//    the input (twice its size: UTF-16 documents grow when decoded to UTF-8);
//  - an XML reader that fails returns no names;
//  - EDL names hold no ":" and no line end and never "(NULL)"; XML names are one path element
//    (no "/" unless the name is "/");
//  - removing duplicates keeps the first occurrence of each name, in order, and nothing twice.
#pragma once

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conform/edit_list.h"
#include "engine/conform/edl.h"
#include "engine/conform/fcp7xml.h"
#include "engine/conform/fcpxml.h"

namespace tandrel::fuzz {

class EditListChecker {
 public:
  // The first property broken by `input`, or nothing.
  static std::optional<std::string> Check(std::string_view input) {
    std::optional<std::string> broken;
    auto fail = [&](std::string what) {
      if (!broken) broken = std::move(what);
    };
    auto edl = [](std::string_view text) {
      std::istringstream in{std::string(text)};
      return conform::edl::Parse(in);
    };
    CheckReader("EDL", input, edl, fail);
    CheckReader("FCP7", input, conform::fcp7xml::ParseDocument, fail);
    CheckReader("FCPXML", input, conform::fcpxml::ParseDocument, fail);
    return broken;
  }

 private:
  template <class Reader, class Fail>
  static void CheckReader(const std::string& kind, std::string_view input, const Reader& read,
                          Fail& fail) {
    conform::ParseResult first = read(input);
    conform::ParseResult again = read(input);
    if (first.Names != again.Names || first.Err.has_value() != again.Err.has_value()) {
      fail(kind + ": two reads of the same bytes differ");
    }
    if (first.Names.size() > input.size() + 1) fail(kind + ": more names than bytes");
    const bool xml = kind != "EDL";
    if (xml && first.Err && !first.Names.empty()) fail(kind + ": names along with an error");
    for (const auto& name : first.Names) {
      if (name.size() > 2 * input.size()) fail(kind + ": a name longer than the input");
      if (!xml && name.find_first_of(":\n") != std::string::npos) {
        fail(kind + ": a name holds a colon or a line end");
      }
      if (!xml && name.find("(NULL)") != std::string::npos) fail(kind + ": a (NULL) name");
      if (xml && name != "/" && name.find('/') != std::string::npos) {
        fail(kind + ": a name holds a path separator");
      }
    }
    CheckDuplicates(kind, first.Names, fail);
  }

  template <class Fail>
  static void CheckDuplicates(const std::string& kind, const std::vector<std::string>& names,
                              Fail& fail) {
    std::vector<std::string> unique = conform::RemoveDuplicates(names);
    std::set<std::string> seen;
    size_t at = 0;
    for (const auto& name : names) {
      if (!seen.insert(name).second) continue;
      if (at >= unique.size() || unique[at] != name) {
        fail(kind + ": duplicate removal lost a first occurrence or the order");
        return;
      }
      ++at;
    }
    if (at != unique.size()) fail(kind + ": duplicate removal kept a name twice");
  }
};

}  // namespace tandrel::fuzz
