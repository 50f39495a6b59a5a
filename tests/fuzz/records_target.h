// Asset records from the service, decoded and planned into local paths the way a download plans
// them, checking properties that hold for any input. Shared by the libFuzzer target
// (tests/fuzz/records_fuzzer.cpp) and the seeded randomized unit test of downloads.
//
// Properties, for every asset list that decodes:
//  - every local path the planning chooses lies directly inside the destination: one path
//    element, never empty, ".", "..", holding no separator, NUL or control character, and at
//    most 255 bytes;
//  - no two assets of the list get one path, counted as the file systems editors use count
//    (letter case and Unicode normalisation folded).
// The planning only looks at the destination (an empty folder); it creates nothing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/api/asset.h"
#include "engine/download/local_path.h"
#include "engine/fileutils/fileutils.h"

namespace tandrel::fuzz {

class RecordsChecker {
 public:
  // `dest`: an existing, empty folder.
  explicit RecordsChecker(std::string dest) : dest_(std::move(dest)) {}

  // The first broken property, or nothing.
  std::optional<std::string> Check(std::string_view text) const {
    std::vector<api::Asset> assets;
    if (!json::Decode(text, assets)) return std::nullopt;
    static constexpr const char* kRules[] = {"keep-both", "skip", "overwrite", ""};
    static constexpr const char* kResolutions[] = {"", "original", "h264_540"};
    download::TakenNames names;
    std::set<std::string> keys;
    for (size_t i = 0; i < assets.size() && i < 256; ++i) {
      const api::Asset& a = assets[i];
      const std::string local =
          download::LocalName(a.Name, kResolutions[i % 3], a.IsVideo());
      auto chosen = download::CreateLocalPath(local, a.Type, a.Filesize, dest_, kRules[i % 4],
                                              names);
      if (!chosen) continue;  // a skipped item
      const std::string& name = chosen->Name;
      if (name.empty() || name == "." || name == ".." || name.size() > fileutils::kMaxNameBytes)
        return "a local name is empty, a dot name or too long: " + name;
      for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
          return "a local name holds a separator or control character";
      }
      if (chosen->Path != dest_ + "/" + name) return "a path is not inside the destination";
      if (!keys.insert(fileutils::NameKey(name)).second)
        return "two assets got one path: " + chosen->Path;
    }
    return std::nullopt;
  }

 private:
  std::string dest_;
};

}  // namespace tandrel::fuzz
