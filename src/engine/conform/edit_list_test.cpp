/*
 * Runs GetFileNamesFromFile over the editor fixtures, checks that the extension alone chooses the
 * reader and how bad paths are refused, and checks that fcp7xml decoding errors leave no names.
 */
#include "engine/conform/edit_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conform/fcp7xml.h"
#include "engine/conform/fcpxml.h"
#include "testing/test_dir.h"

namespace tandrel::conform {
namespace {

using Names = std::vector<std::string>;

// Ends in "/" so that fixture names can simply be appended.
const std::string fixtures = std::string(TANDREL_FIXTURES_DIR) + "/conform/";

// Each fixture's expected list is in first-occurrence order with duplicates already removed.
TEST(EditListTest, FixturesAsEditorsExportThem) {
  struct Case {
    std::string file;
    Names want;
  } cases[] = {
      {"reel_cut.edl", {"A001_C003_0712AB.mov", "Interview Take 2.mov", "Sunset 1042 PM.mov"}},
      {"avid_cut.edl", {"A001_C003_0712AB.mov", "B002_C011_0713CD.mxf", "Room Tone.wav"}},
      {"interview.xml",
       {"My Clip.mov", "Night Exterior.mov", "comp_v02.exr", "plate.dpx", "A002_C007_0713RF.R3D",
        "poster_0042.tif", "Room Tone.wav"}},
      // Sequences inside projects; bins and their clips are not read; a URL that cannot be
      // decoded is skipped.
      {"project.xml", {"Act One Mix.wav", "Shot 0005.exr", "Narration.wav"}},
      {"trailer.fcpxml",
       {"Beach Drone.mov", "Beach Drone Proxy.mov", "Title Plate.png", "A003_C012_0715ZQ.R3D",
        "ident_0001.png"}},
      // Namespaced elements match by local name, and only as direct children.
      {"namespaced.fcpxml", {"Wide Shot Original.mov", "Wide Shot.mov", "Plain Prefix.mov"}},
  };
  for (const auto& c : cases) {
    auto got = GetFileNamesFromFile(fixtures + c.file);
    // gtest streams the message only when the expectation fails, so Err is dereferenced only when
    // it is set.
    EXPECT_FALSE(got.Err) << c.file << ": " << got.Err->Message();
    EXPECT_EQ(got.Names, c.want) << c.file;
  }
}

TEST(EditListTest, ExtensionChoosesTheReader) {
  auto dir = testing::FreshTestDir("editlist");
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // The two identical lines give one name after deduplication; the upper-case "LIST.EDL" still
  // selects the EDL reader because the extension is lower-cased.
  const std::string edl = "* FROM CLIP NAME: A.mov\n* FROM CLIP NAME: A.mov\n";
  EXPECT_EQ(GetFileNamesFromFile(write("LIST.EDL", edl)).Names, Names{"A.mov"});
  // FCPXML saved as .xml is read as FCP7: nothing where that reader looks, and no error.
  std::ifstream trailer(fixtures + "trailer.fcpxml");
  std::stringstream fcpxml;
  fcpxml << trailer.rdbuf();
  // The FCPXML text is written under a .xml name, so it goes to the FCP7 reader.
  auto asXml = GetFileNamesFromFile(write("list.xml", fcpxml.str()));
  EXPECT_FALSE(asXml.Err);
  EXPECT_TRUE(asXml.Names.empty());

  struct Refused {
    std::string path, error;
  } refused[] = {
      {write("list.txt", edl), "txt extension. File is unsupported"},
      {write("list", edl), " extension. File is unsupported"},
      {write("list.edl.bak", edl), "bak extension. File is unsupported"},
      {(dir / "no.dir" / "list").string(), " extension. File is unsupported"},
      {(dir / "missing.edl").string(),
       "open " + (dir / "missing.edl").string() + ": No such file or directory"},
  };
  for (const auto& r : refused) {
    auto got = GetFileNamesFromFile(r.path);
    ASSERT_TRUE(got.Err) << r.path;
    EXPECT_EQ(got.Err->Message(), r.error);
    // A refusal carries no names.
    EXPECT_TRUE(got.Names.empty());
  }
  // The name "folder.edl" passes the extension check, so only the directory check refuses it.
  std::filesystem::create_directory(dir / "folder.edl");
  EXPECT_TRUE(GetFileNamesFromFile((dir / "folder.edl").string()).Err);
}

TEST(EditListTest, DecodingErrorsGiveNoNames) {
  struct Case {
    std::string document, error;
  } cases[] = {
      {"<xmeml><sequence><file><pathurl>a.mov</pathurl><duration>12x</duration></file>"
       "</sequence></xmeml>",
       "XML decoding error: duration \"12x\" is not a 32-bit integer"},
      {"<xmeml><sequence><file><pathurl>a.mov</pathurl><duration>2147483648</duration></file>"
       "</sequence></xmeml>",
       "XML decoding error: duration \"2147483648\" is not a 32-bit integer"},
      {"<xmeml><sequence><file><pathurl>a.mov</pathurl></sequence></xmeml>", ""},
      {"", "XML syntax error at offset 0: No document element found"},
      {"just text", "XML syntax error at offset 9: No document element found"},
  };
  for (const auto& c : cases) {
    auto got = fcp7xml::ParseDocument(c.document);
    ASSERT_TRUE(got.Err) << c.document;
    if (!c.error.empty()) {
      EXPECT_EQ(got.Err->Message(), c.error);
    }
    EXPECT_TRUE(got.Names.empty());
  }
  // Durations are trimmed; a signed one is read as such.
  auto ok = fcp7xml::ParseDocument(
      "<xmeml><sequence><file><pathurl>a_0001.png</pathurl><duration> +3\n</duration></file>"
      "<file><pathurl>b_0001.png</pathurl><duration>-3</duration></file></sequence></xmeml>");
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Names, (Names{"a.png", "b_0001.png"}));
  // The FCPXML reader also fails on a document whose elements are never closed.
  EXPECT_TRUE(fcpxml::ParseDocument("<fcpxml><resources><asset src='a.mov'>").Err);
}

}  // namespace
}  // namespace tandrel::conform
