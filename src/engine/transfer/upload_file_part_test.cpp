// Upload part transfers: the classification of every failure.
#include "engine/transfer/part_transfer.h"

#include <gtest/gtest.h>

#include "testing/part_transfer_fixture.h"

namespace tandrel::transfer {
namespace {

using namespace testing;

TEST_F(PartTransferTest, UploadFailuresAreClassified) {
  // Only the first upload URL of this 2 MiB upload is used by the cases below (all but the expired
  // one).
  json record = CreateUpload(2 * MiB);
  std::string url = record["upload_urls"][0];
  fs::path src = dir / "src.bin";
  WriteWholeFile(src, pattern(2 * MiB));
  // Half the part's length: reading the range {0, 2 MiB} reaches the end of this file at byte 1
  // MiB, which is the "file ends inside the part" local-file error.
  fs::path shortFile = dir / "short.bin";
  WriteWholeFile(shortFile, pattern(MiB));
  struct Case {
    const char* name;
    bool expireURLs;
    fs::path path;
    std::string mimeType;
    int code;
    bool fatal;
    std::string cause;
  };
  const Case cases[] = {
      {"signature mismatch", false, src, "text/plain", 103, true, "SignatureDoesNotMatch"},
      {"missing file", false, dir / "missing", "video/quicktime", 100, true, "open "},
      {"file shorter than the part", false, shortFile, "video/quicktime", 100, true,
       "the file ends inside the part"},
      {"expired URL is not renewed", true, src, "video/quicktime", 103, true, "The URL is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string partURL = url;
    // This case takes a URL from a fresh upload and then has the server expire URLs; upload URLs
    // are not renewed, so the part must end with a fatal error.
    if (c.expireURLs) {
      partURL = std::string(CreateUpload(2 * MiB)["upload_urls"][0]);
      Control("POST", "/expire_urls");
    }
    auto job = LooseJob(TransferType::Upload);
    auto part = PartOf(*job, c.path.string(), partURL, {0, 2 * MiB});
    part->MimeType = c.mimeType;
    auto reports = run(TransferType::Upload, part);
    // The last report carries the part's final outcome, so its code, fatality and a fragment of
    // its message decide each case.
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(reports.back().Error);
    EXPECT_EQ(reports.back().Error->Code(), c.code);
    EXPECT_EQ(reports.back().Error->IsFatal(), c.fatal);
    EXPECT_NE(reports.back().Error->Message().find(c.cause), std::string::npos)
        << reports.back().Error->Message();
  }

  // A part canceled before its task began sends nothing.
  auto job = LooseJob(TransferType::Upload);
  auto part = PartOf(*job, src.string(), url, {0, 2 * MiB});
  // Canceled before run starts, so the part must report nothing at all.
  job->Cancel();
  EXPECT_TRUE(run(TransferType::Upload, part).empty());
}

}  // namespace
}  // namespace tandrel::transfer
