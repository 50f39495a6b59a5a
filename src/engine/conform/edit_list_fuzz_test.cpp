// Hostile edit lists, and seeded random mutations of the fixtures, through the three readers with
// the properties of the libFuzzer target (tests/fuzz/edit_list_target.h), so that every CI run
// exercises them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/format.h"
#include "engine/conform/edit_list.h"
#include "engine/conform/xml_record.h"
#include "fuzz/edit_list_target.h"
#include "testing/test_dir.h"

namespace tandrel::conform {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An endless stream of the same text, as a device or a pipe posing as an edit list gives.
class EndlessBuf : public std::streambuf {
 public:
  explicit EndlessBuf(std::string text) : text_(std::move(text)) { reset(); }

 protected:
  int_type underflow() override {
    reset();
    return traits_type::to_int_type(*gptr());
  }

 private:
  void reset() { setg(text_.data(), text_.data(), text_.data() + text_.size()); }
  std::string text_;
};

TEST(EditListHostileTest, BoundedResultOrError) {
  const std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE xmeml [\n<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">\n" +
      [] {
        std::string defs;
        for (char c = 'b'; c <= 'k'; ++c) {
          defs += Sprintf("<!ENTITY %c \"%s\">\n", c, repeat(Sprintf("&%c;", c - 1), 10).c_str());
        }
        return defs;
      }() +
      "]>\n<xmeml><sequence><file><pathurl>&k;.mov</pathurl></file></sequence>"
      "<resources><asset src=\"&k;.mov\"/></resources></xmeml>";
  const std::string deep = "<xmeml>" + repeat("<sequence><media>", 100000) +
                           repeat("</media></sequence>", 100000) + "</xmeml>";
  const std::string hugeAttribute = "<fcpxml><resources><asset src=\"" + std::string(2 << 20, 'x') +
                                    ".mov\"/></resources></fcpxml>";
  std::string binary(64 << 10, '\0');
  std::mt19937_64 rng(7);
  for (char& c : binary) c = static_cast<char>(rng());

  struct Case {
    std::string name, input;
    size_t maxNameBytes;  // the longest name any reader may return
  } cases[] = {
      // Entities are never expanded: the reference stays literal text.
      {"entity bomb", bomb, 16},
      {"deep nesting", deep, 0},
      {"huge attribute", hugeAttribute, (2 << 20) + 4},
      {"binary", binary, 64 << 10},
      {"invalid UTF-8",
       "<xmeml><sequence><file><pathurl>\xff\xc0\xaf.mov</pathurl></file>"
       "</sequence></xmeml>\n* FROM CLIP NAME: \xed\xa0\x80.mov\n",
       32},
      {"unclosed", "<xmeml><sequence><file><pathurl>a.mov", 0},
  };
  for (const auto& c : cases) {
    auto broken = fuzz::EditListChecker::Check(c.input);
    EXPECT_FALSE(broken) << c.name << ": " << *broken;
    std::istringstream in(c.input);
    for (const auto& result :
         {fcp7xml::ParseDocument(c.input), fcpxml::ParseDocument(c.input), edl::Parse(in)}) {
      for (const auto& name : result.Names) EXPECT_LE(name.size(), c.maxNameBytes) << c.name;
    }
  }
  EXPECT_EQ(fcp7xml::ParseDocument(bomb).Names, std::vector<std::string>{"&k;.mov"});
}

TEST(EditListHostileTest, EndlessOrOversizedStreamsAreRefused) {
  const size_t limit = 1 << 20;
  for (std::string text : {std::string("* FROM CLIP NAME: a.mov\n"), std::string("<xmeml>")}) {
    EndlessBuf buf(text);
    std::istream edlIn(&buf);
    auto edl = edl::Parse(edlIn, limit);
    ASSERT_TRUE(edl.Err);
    EXPECT_EQ(edl.Err->Message(), text.ends_with('\n')
                                      ? "the edit list is larger than 1 MiB"
                                      : "line 1 of the EDL is longer than 65535 bytes");
    std::istream xmlIn(&buf);
    auto xml = fcp7xml::Parse(xmlIn, limit);
    ASSERT_TRUE(xml.Err);
    EXPECT_EQ(xml.Err->Message(), "the edit list is larger than 1 MiB");
    EXPECT_TRUE(xml.Names.empty());
  }
}

// An XML list costs memory for its text and for each of its nodes: both are bounded before
// anything is parsed.
TEST(EditListHostileTest, XmlListsAreBoundedInBytesAndNodes) {
  // Empty elements: the most nodes a byte can buy, one past the limit.
  std::string dense = "<xmeml>";
  for (size_t i = 1; i < kMaxXmlNodes; ++i) dense += "<a/>";
  dense += "</xmeml>";
  for (const auto& result : {fcp7xml::ParseDocument(dense), fcpxml::ParseDocument(dense)}) {
    ASSERT_TRUE(result.Err);
    EXPECT_EQ(result.Err->Message(), "the edit list has more than 4000000 XML nodes");
  }
  // Attributes count as nodes; at the limit a document parses.
  EXPECT_EQ(xml::Load("<r a='1' b='2'/>", 3).error().Message(),
            "the edit list has more than 3 XML nodes");
  EXPECT_TRUE(xml::Load("<r a='1' b='2'/>", 4));

  // A file larger than the XML limit is refused unread (this one is sparse); an EDL of that
  // size is read line by line, so its own limit is larger.
  auto dir = testing::FreshTestDir("editlist-size");
  for (const char* name : {"big.xml", "big.fcpxml", "big.edl"}) {
    { std::ofstream(dir / name) << "<xmeml>"; }
    std::filesystem::resize_file(dir / name, kMaxXmlListBytes + 1);
    auto got = GetFileNamesFromFile((dir / name).string());
    ASSERT_TRUE(got.Err) << name;
    EXPECT_EQ(got.Err->Message(), std::string(name) == "big.edl"
                                      ? "line 1 of the EDL is longer than 65535 bytes"
                                      : "the edit list is larger than 64 MiB");
  }
  std::filesystem::remove_all(dir);
}

TEST(EditListHostileTest, Utf16DocumentsAreDecoded) {
  const std::string text =
      "<fcpxml><resources><asset src=\"file:///M/\xc3\xa9t\xc3\xa9.mov\"/></resources></fcpxml>";
  std::string utf16 = "\xff\xfe";
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<unsigned char>(text[i]);
    if (cp == 0xc3) cp = 0xc0 | (static_cast<unsigned char>(text[++i]) & 0x3f);
    utf16.push_back(static_cast<char>(cp & 0xff));
    utf16.push_back(static_cast<char>(cp >> 8));
  }
  EXPECT_EQ(fcpxml::ParseDocument(utf16).Names, std::vector<std::string>{"\xc3\xa9t\xc3\xa9.mov"});
}

// Byte flips, inserted edit-list tokens, cut and repeated ranges of the fixtures.
TEST(EditListHostileTest, MutatedFixtures) {
  std::vector<std::string> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TANDREL_FIXTURES_DIR) + "/conform")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  ASSERT_FALSE(seeds.empty());
  static const char* tokens[] = {"<",
                                 ">",
                                 "</file>",
                                 "<pathurl>",
                                 "&amp;",
                                 "&#0;",
                                 "<![CDATA[",
                                 "%",
                                 "%2",
                                 "+",
                                 "\xff",
                                 "\r\n",
                                 ":",
                                 "(NULL)",
                                 "[1-2]",
                                 "_01.R3D",
                                 "SOURCE FILE",
                                 "<duration>x</duration>",
                                 "<!DOCTYPE x [<!ENTITY e \"&e;\">]>"};
  std::mt19937_64 rng(20261215);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 1500; ++round) {
    std::string input = seeds[pick(seeds.size())];
    for (int n = 1 + static_cast<int>(pick(4)); n > 0; --n) {
      size_t at = pick(input.size() + 1);
      switch (pick(4)) {
        case 0:
          if (at < input.size()) input[at] = static_cast<char>(rng());
          break;
        case 1:
          input.insert(at, tokens[pick(std::size(tokens))]);
          break;
        case 2:
          input.erase(at, pick(64));
          break;
        default:
          input.insert(at, input.substr(at, pick(128)));
      }
    }
    auto broken = fuzz::EditListChecker::Check(input);
    ASSERT_FALSE(broken) << *broken << "\n" << Quote(input.substr(0, 400));
  }
}

}  // namespace
}  // namespace tandrel::conform
