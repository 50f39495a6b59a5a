#include "engine/conform/edl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tandrel::conform::edl {
namespace {

using Names = std::vector<std::string>;

ParseResult parse(const std::string& text) {
  std::istringstream in(text);
  return Parse(in);
}

TEST(EdlTest, NamesOfLines) {
  struct Case {
    std::string text;
    Names want;
  } cases[] = {
      {"* FROM CLIP NAME: A.mov\n* FROM CLIP NAME: B.mov\n", {"A.mov", "B.mov"}},
      // The first SOURCE FILE line drops the clip names read so far.
      {"* FROM CLIP NAME: A.mov\n* FROM CLIP NAME: B.mov\n* SOURCE FILE: C.mov\n"
       "* FROM CLIP NAME: D.mov\n",
       {"C.mov"}},
      {"* FROM CLIP NAME: (NULL)\n", {}},
      {"* FROM CLIP NAME: 10:00:00 take.mov\n", {"100000 take.mov"}},
      {"* FROM CLIP NAME without a colon\n", {""}},
      {"* FROM CLIP NAME: A.mov\r\n* FROM CLIP NAME:\tB.mov \r\n", {"A.mov", "B.mov"}},
      {"* FROM CLIP NAME: last line without line end.mov", {"last line without line end.mov"}},
      // Paths, as Avid writes them, name the file by their last element.
      {"* SOURCE FILE: /Volumes/RAID/Day 1/A.mov\n* SOURCE FILE: D:\\Media\\B.mxf\n"
       "* SOURCE FILE: /Volumes/RAID/Day 1/\n",
       {"A.mov", "B.mxf", "Day 1"}},
      {"TITLE: A\nFCM: NON-DROP FRAME\n001  AX V C 00:00:00:00\n", {}},
      {"", {}},
      {"* FROM CLIP NAME: A.mov\n* FROM CLIP NAME: A.mov\n", {"A.mov", "A.mov"}},  // kept here
      {"* FROM CLIP NAME: \xff\xfe.mov\n", {"\xff\xfe.mov"}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    EXPECT_FALSE(got.Err) << c.text;
    EXPECT_EQ(got.Names, c.want) << c.text;
  }
}

TEST(EdlTest, LineLengthLimit) {
  const std::string prefix = "* FROM CLIP NAME: ";
  // The longest line that fits, its line feed included.
  std::string fits = prefix + std::string(kMaxLineBytes - 1 - prefix.size(), 'a');
  auto got = parse("* FROM CLIP NAME: first.mov\n" + fits + "\n");
  ASSERT_FALSE(got.Err) << got.Err->Message();
  EXPECT_EQ(got.Names.size(), 2u);

  for (const std::string& tail : {std::string("\n"), std::string("\r\n"), std::string()}) {
    auto tooLong = parse("* FROM CLIP NAME: first.mov\n" + fits + "a" + tail +
                         "* FROM CLIP NAME: after.mov\n");
    ASSERT_TRUE(tooLong.Err);
    EXPECT_EQ(tooLong.Err->Message(), "line 2 of the EDL is longer than 65535 bytes");
    EXPECT_EQ(tooLong.Names, Names{"first.mov"});  // the names before the error come back
  }
}

}  // namespace
}  // namespace tandrel::conform::edl
