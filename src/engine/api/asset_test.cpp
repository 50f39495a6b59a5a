/*
 * Tests the asset's JSON encoding and decoding together with its download, type, upload-state and
 * size rules. The video helper builds a plain file asset with a fixed ID and name, so error texts
 * can be compared exactly. The table test runs each download case through DownloadURL and checks
 * the URL, the reported resolution and the error text together.
 */
#include "engine/api/asset.h"

#include <gtest/gtest.h>

namespace tandrel::api {
namespace {

// Filetype "video/quicktime" makes IsVideo true through the substring rule. ID v1 and name
// clip.mov appear in every expected error text built from this helper.
Asset video(std::map<std::string, std::string> downloads, std::string original = "") {
  Asset a;
  a.ID = "v1";
  a.Name = "clip.mov";
  a.Type = kAssetTypeFile;
  a.Filetype = "video/quicktime";
  a.Downloads = std::move(downloads);
  a.Original = std::move(original);
  return a;
}

TEST(AssetJsonTest, EncodesOnlySetMembersInOrderWithChecksumsAlways) {
  Asset a;
  a.Name = "a.mov";
  a.Type = kAssetTypeFile;
  a.Filesize = 42;
  // Zero and empty members are left out, but checksums is written as {} because it carries no omit
  // flag.
  EXPECT_EQ(json::Encode(a), R"({"checksums":{},"filesize":42,"name":"a.mov","type":"file"})");

  a.Checksums.XXHash = "00000000000000ff";
  // An empty cover still encodes as {"checksums":{}}, since the checksums rule applies inside it
  // too.
  a.CoverAsset = std::make_shared<Asset>();
  // Downloads is a std::map, so it encodes sorted by key, with h264_360 before h264_720.
  a.Downloads = {{"h264_720", "u7"}, {"h264_360", "u3"}};
  a.UploadURLs = {"p1"};
  EXPECT_EQ(json::Encode(a),
            R"({"checksums":{"xx_hash":"00000000000000ff"},"cover_asset":{"checksums":{}},)"
            R"("downloads":{"h264_360":"u3","h264_720":"u7"},"filesize":42,"name":"a.mov",)"
            R"("type":"file","upload_urls":["p1"]})");
}

TEST(AssetJsonTest, DecodesServiceRecordWithCoverAndNulls) {
  Asset a;
  // The unknown member is ignored, and the null upload_completed_at leaves the optional empty.
  auto r = json::Decode(R"({
    "id": "s1", "name": "Stack", "type": "version_stack", "unknown": [1, 2],
    "upload_completed_at": null, "frames": -3, "filesize": -1,
    "transcode_statuses": {"h264_540": {"filesize": -9}},
    "cover_asset": {"id": "c1", "original": "https://o", "filesize": 77,
                    "includes": ["video"], "upload_completed_at": "2024-01-02T03:04:05Z",
                    "checksums": {"xx_hash": "abc"}}})",
                        a);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(a.UploadCompletedAt.has_value());
  ASSERT_TRUE(a.CoverAsset);
  EXPECT_EQ(a.CoverAsset->ID, "c1");
  // Clean clamps frames -3, filesize -1 and the transcoded size -9 to 0 on the stack itself.
  a.Clean();
  EXPECT_EQ(a.Frames, 0);
  EXPECT_EQ(a.Filesize, 0);
  EXPECT_EQ(a.TranscodedStatuses["h264_540"].Filesize, 0);

  // Everything but Name and ID in messages comes from the cover.
  EXPECT_TRUE(a.IsVideo());
  // The stack has no checksum of its own, so "abc" comes from the cover.
  EXPECT_EQ(a.Checksum(), "abc");
  // The stack's own completion time is null, but the cover's is set and the cover has no "created"
  // status, so the upload counts as complete.
  EXPECT_FALSE(a.IsIncompleteUpload());
  // 77 is the cover's filesize; the stack's own size was clamped to 0.
  EXPECT_EQ(*a.ProxyFilesizeForResolution(""), 77);
  auto choice = a.DownloadURL("original");
  EXPECT_EQ(choice.URL, "https://o");
  auto missing = a.DownloadURL("h264_720");
  // The message names the stack (Stack, s1), not the cover c1.
  EXPECT_EQ(missing.Err->Message(),
            "The proxy download url for 'h264_720' is not available for 'Stack' (ID: s1)");
}

TEST(AssetJsonTest, WrongMemberTypeFailsTheDecode) {
  Asset a;
  // A string given for an integer, a top-level array and truncated text each make Decode fail.
  EXPECT_FALSE(json::Decode(R"({"filesize": "big"})", a));
  EXPECT_FALSE(json::Decode(R"([1,2])", a));
  EXPECT_FALSE(json::Decode(R"({"name": "x")", a));
}

TEST(AssetMediaTest, DownloadURLChoices) {
  struct Case {
    const char* name;
    Asset asset;
    ProxyResolution wanted;
    std::string url, resolution, error;
  };
  Asset image;
  image.ID = "i1";
  image.Name = "pic.png";
  image.Filetype = "image/png";
  image.ImageFull = "https://full";
  // A video that also has a full-size image, to show that ImageFull is used only for images.
  Asset videoWithFull = video({});
  videoWithFull.ImageFull = "https://full";
  // Its type is version_stack but it has no CoverAsset, so MainAsset returns the asset itself.
  Asset stackNoCover = video({}, "https://orig");
  stackNoCover.Type = kAssetTypeVersionStack;

  // For "highest", h264_2160 through h264_720 are absent, so h264_540 is the first hit, while
  // "lowest" starts at h264_360. A missing named proxy keeps its name as the resolution, whereas
  // "highest" with no proxies reports "original".
  std::vector<Case> cases = {
      {"highest picks the highest present", video({{"h264_540", "u540"}, {"h264_360", "u360"}}),
       "highest", "u540", "h264_540", ""},
      {"lowest picks the lowest present", video({{"h264_540", "u540"}, {"h264_360", "u360"}}),
       "lowest", "u360", "h264_360", ""},
      {"empty URL counts as missing", video({{"h264_2160", ""}, {"h264_720", "u720"}}), "highest",
       "u720", "h264_720", ""},
      {"highest without proxies", video({}), "highest", "", "original",
       "No proxy file download url available for 'clip.mov' (ID: v1)"},
      {"named proxy missing keeps its name", video({}), "h264_1080_best", "", "h264_1080_best",
       "The proxy download url for 'h264_1080_best' is not available for 'clip.mov' (ID: v1)"},
      {"unknown name downloads the original", video({}, "https://orig"), "h265_8k", "https://orig",
       "original", ""},
      {"empty name is the original", video({}, "https://orig"), "", "https://orig", "original", ""},
      {"image falls back to image_full", image, "original", "https://full", "original", ""},
      {"video never uses image_full", videoWithFull, "original", "", "original",
       "Download url for the original file is not available for 'clip.mov' (ID: v1)"},
      {"stack without cover is a plain file", stackNoCover, "", "https://orig", "original", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.asset.DownloadURL(c.wanted);
    EXPECT_EQ(got.URL, c.url);
    EXPECT_EQ(got.Resolution, c.resolution);
    // An absent error is compared as the empty string.
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.error);
  }
}

TEST(AssetMediaTest, TypesUploadStateAndSizes) {
  Asset a;
  a.Filetype = "application/octet-stream";
  a.Includes = {"videos", "image"};
  // "videos" is not the element "video", and application/octet-stream does not contain "video".
  EXPECT_FALSE(a.IsVideo());  // whole elements only
  EXPECT_TRUE(a.IsImage());
  a.Filetype = "video/mp4";
  EXPECT_TRUE(a.IsVideo());  // substring of the file type

  // There is no completion time at all yet.
  EXPECT_TRUE(a.IsIncompleteUpload());
  a.UploadCompletedAt = SystemTime{};  // the zero time counts as unset
  EXPECT_TRUE(a.IsIncompleteUpload());
  EXPECT_FALSE(a.IsCompleted());
  a.UploadCompletedAt = std::chrono::system_clock::now();
  a.Status = "created";
  // A real completion time still counts as incomplete while the status is "created".
  EXPECT_TRUE(a.IsIncompleteUpload());
  a.Status = "uploaded";
  EXPECT_FALSE(a.IsIncompleteUpload());
  EXPECT_TRUE(a.IsCompleted());

  a.Name = "n";
  a.ID = "x";
  // {0} is a TranscodedStatus whose Filesize is 0.
  a.TranscodedStatuses = {{"h264_360", {0}}};
  EXPECT_EQ(*a.ProxyFilesizeForResolution("h264_360"), 0);  // present, even with size 0
  // "highest" is not a key of TranscodedStatuses, so the size lookup fails even though DownloadURL
  // accepts that name.
  auto missing = a.ProxyFilesizeForResolution("highest");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "The proxy filesize for 'highest' is not available for 'n' (ID: x)");
}

}  // namespace
}  // namespace tandrel::api
