// Seeded random asset lists, with the hostile names a service could send, planned into local
// paths with the properties of the libFuzzer target (tests/fuzz/records_target.h), so that every
// CI run exercises them.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "fuzz/records_target.h"
#include "testing/test_dir.h"

namespace tandrel::fuzz {
namespace {

namespace fs = std::filesystem;

// Pieces that names are built from: separators, dot names, control characters, case and
// normalisation variants, long multi-byte runs, unsafe characters.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> kPieces = {
      "clip", "Clip", "CLIP", ".mov", ".MOV", ".", "..", "/", "\\", ":", "?", "*", " ", "  ",
      std::string("\0", 1), "\n", "\r", "\t", "\x7f", "\x01", "caf\u00e9", "cafe\u0301",
      "stra\u00dfe", "STRASSE", std::string(90, 'a'), "\u6f22\u6f22\u6f22\u6f22\u6f22\u6f22",
      "\xff\xfe", "x-1", "x:1", " 1", " 2",
  };
  return kPieces;
}

std::string RandomName(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 12);
  std::uniform_int_distribution<size_t> pick(0, pieces().size() - 1);
  std::string name;
  for (int n = count(rng); n > 0; --n) {
    const std::string& p = pieces()[pick(rng)];
    // Long runs now and then, to cross the length limit.
    name += rng() % 8 == 0 ? std::string(std::string_view(p)) + p + p + p + p : p;
  }
  return name;
}

TEST(RecordsFuzzTest, PlannedPathsStayInsideAndNeverShareAFile) {
  const fs::path dest = tandrel::testing::FreshTestDir("records-fuzz");
  RecordsChecker checker(dest.string());
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    json::Value list = json::Value::array();
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      json::Value a;
      a["id"] = Sprintf("a%d", i);
      a["name"] = ToValidUtf8(RandomName(rng));
      a["type"] = rng() % 4 == 0 ? "folder" : "file";
      a["filetype"] = rng() % 2 ? "video/quicktime" : "image/png";
      a["filesize"] = static_cast<int64_t>(rng() % 5);
      list.push_back(std::move(a));
    }
    const std::string text = json::Encode(list);
    auto broken = checker.Check(text);
    ASSERT_FALSE(broken) << *broken << "\n" << text;
  }
  fs::remove_all(dest);
}

}  // namespace
}  // namespace tandrel::fuzz
