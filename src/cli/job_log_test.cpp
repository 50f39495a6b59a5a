/*
 * Feeds small logs to FailureReasons and ResumedFrom to pin down which lines count as entries and
 * how reasons are paired, joined and keyed.
 */
#include "cli/job_log.h"

#include <gtest/gtest.h>

namespace tandrel::cli {
namespace {

TEST(FailureReasonsTest, ReadsTheErrorAfterEachOutcome) {
  const char* log =
      "2026/12/15 12:00:00 Tandrel Transfer - 0.1.0 (linux)\n"
      "\n"
      "2026/12/15 12:00:01 ✅ Verified              | ID: a1 | /d/ok.mov\n"
      "2026/12/15 12:00:02 ❌ Error                 | ID: a2 | /d/bad | name.mov\n"
      "[ERROR] [404] Not Found\n"
      "the asset is gone\n"
      "2026/12/15 12:00:03 ❌ Error                 | ID: failed-0 | missing.mov\r\n"
      "[ERROR] Could not find the file on Tandrel\r\n"
      "2026/12/15 12:00:04 ❌ Error                 | ID: a3 | /d/last.mov\n";  // no reason
  auto reasons = FailureReasons(log);
  // Four keys: the verified entry is followed by another entry rather than an "[ERROR] " line, and
  // the last entry has no next line. Only the two errors with reasons add a path key and an ID key
  // each.
  EXPECT_EQ(reasons.size(), 4u);
  EXPECT_EQ(reasons["/d/bad | name.mov"], "[404] Not Found; the asset is gone");
  EXPECT_EQ(reasons["a2"], "[404] Not Found; the asset is gone");
  // The CRLF ends are stripped from both the entry and its reason.
  EXPECT_EQ(reasons["missing.mov"], "Could not find the file on Tandrel");
  EXPECT_EQ(reasons["failed-0"], "Could not find the file on Tandrel");
  EXPECT_TRUE(FailureReasons("").empty());
}

TEST(ResumedFromTest, ReadsTheResumingLineOnlyAsAnEntry) {
  const char* log =
      "2026/12/15 12:00:00 Tandrel Transfer - 0.1.0 (linux)\n"
      "2026/12/15 12:00:01 ✅ Verified              | ID: a1 | /d/Resuming: 9 files.mov\n"
      "Resuming: 7 files already here, 1 of 2 bytes\n"  // not an entry: a reason's later line
      "2026/12/15 12:00:02 Resuming: 3 files already here, 52428800 of 104857600 bytes\r\n";
  // Only the last line is an entry whose text starts with "Resuming: ". The verified entry has
  // those words only inside its path, and the bare line has no time stamp.
  auto r = ResumedFrom(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line, "Resuming: 3 files already here, 52428800 of 104857600 bytes");
  EXPECT_EQ(r->files, 3);
  EXPECT_EQ(r->bytes, 52428800);
  EXPECT_EQ(r->totalBytes, 104857600);
  EXPECT_FALSE(ResumedFrom("2026/12/15 12:00:00 Resuming: soon\n"));
  EXPECT_FALSE(ResumedFrom(""));
}

}  // namespace
}  // namespace tandrel::cli
