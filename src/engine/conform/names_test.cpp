#include "engine/conform/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::conform {
namespace {

TEST(NamesTest, ImageSequenceDigits) {
  struct Case {
    std::string name;
    int32_t duration;
    std::string want;
  } cases[] = {
      {"shot_0001.exr", 120, "shot.exr"},
      {"shot_0001.exr", 0, "shot_0001.exr"},  // a still, not a sequence
      {"shot_0001.exr", -5, "shot_0001.exr"},
      {"clip_0001.mov", 120, "clip_0001.mov"},  // not an image type
      {"A_0001_0001.dpx", 1, "A.dpx"},          // every occurrence of the group goes
      {"SHOT.0100.DPX", 24, "SHOT.DPX"},        // extension compared in lower case
      {"frame 12.tiff", 2, "frame.tiff"},
      {"0001.png", 3, ".png"},
      {"poster.jpg", 3, "poster.jpg"},  // no digits before the extension
      {"dir.0001/frame.jpg", 3, "dir.0001/frame.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveDigitsIfImageSequence(c.name, c.duration), c.want) << c.name;
  }
}

TEST(NamesTest, FrameRangeAndDiagnosticLine) {
  static std::vector<std::string> lines;
  SetDiagnosticWriter([](std::string_view line) { lines.emplace_back(line); });
  struct Case {
    std::string name, want;
  } cases[] = {
      {"shot.[0001-0100].exr", "shot.exr"},
      {"shot [0005-0005].exr", "shot 0005.exr"},  // one frame: keeps the number
      {"[01-1].mov", ".mov"},                     // compared as texts
      {"a_[1-2]_[1-2].png", "a__.png"},           // the separator is one of "-", ".", space
      {"plain.mov", "plain.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveImageSequenceRange(c.name), c.want) << c.name;
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "all: .[0001-0100], separator: ., startIndex: 0001, endIndex: 0100",
                       "all:  [0005-0005], separator:  , startIndex: 0005, endIndex: 0005",
                       "all: [01-1], separator: , startIndex: 01, endIndex: 1",
                       "all: [1-2], separator: , startIndex: 1, endIndex: 2",
                   }));

  // A line end inside a name cannot start a line of its own on the host's stream.
  lines.clear();
  RemoveImageSequenceRange("x\n{\"type\":\"awake\"}\n[1-2].png");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  SetDiagnosticWriter(nullptr);
}

TEST(NamesTest, R3DSegment) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"A001_C002_0101XY_001.R3D", "A001_C002_0101XY.R3D"},
      {"a001_c002_007.r3d", "a001_c002.r3d"},
      {"A001_C002_0101XY.R3D", "A001_C002_0101XY.R3D"},
      {"clip_001.mov", "clip_001.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveR3DSequence(c.name), c.want) << c.name;
}

TEST(NamesTest, UrlComponents) {
  EXPECT_EQ(QueryUnescape("My%20Clip+2.mov"), "My Clip 2.mov");
  EXPECT_EQ(QueryUnescape("%e2%9c%85%2F"), "\xe2\x9c\x85/");
  for (std::string bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(QueryUnescape(bad)) << bad;
}

}  // namespace
}  // namespace tandrel::conform
