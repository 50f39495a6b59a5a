/*
 * Tests the display functions by feeding a JobView the helper's own JSON event lines, then
 * checking the live block, outcome lines, final report and Fit against exact text. The fixture
 * parses each line and routes "job-progress" to OnJob and every other type to OnFile, keeping the
 * last OnFile result as the outcome under test. The tests cover column alignment and width
 * cutting, which file states yield an outcome, when a view counts as finished, the rate of a
 * resumed job, and the escaping of outside text.
 */
#include "cli/display.h"

#include <gtest/gtest.h>

#include "protocol/answers.h"
#include "protocol/message.h"

namespace tandrel::cli {
namespace {

// Feeds events in the helper's own wire form.
class DisplayTest : public ::testing::Test {
 protected:
  // File events carry paths under /dest, and the expected lines show them relative to it, e.g.
  // "/dest/a.mov" appears as "a.mov".
  JobView view{"j1", "/dest"};

  // An ASSERT here only returns from this helper, not from the test. Each file event overwrites
  // outcome, with nullptr when OnFile yields no new outcome.
  void Event(const std::string& line) {
    auto e = protocol::ParseEventLine(line);
    ASSERT_TRUE(e) << line;
    if (e->type == "job-progress") {
      protocol::JobEvent job;
      ASSERT_TRUE(json::DecodeValue(e->data, job));
      view.OnJob(job);
    } else {
      protocol::FileEvent file;
      ASSERT_TRUE(json::DecodeValue(e->data, file));
      outcome = view.OnFile(file);
    }
  }
  // The asset ID is "a-" plus the path, which is why the report test keys a reason as "a-b.mov".
  // Every file reports 1048576 B/s with 3 s left, which gives the expected "1.0 MiB/s  ETA 3s".
  void File(const std::string& path, const std::string& state, int64_t bytes, int64_t size,
            const std::string& job = "j1", bool folder = false) {
    Event(R"({"type":"track-file-progress","data":{"jobId":")" + job + R"(","assetId":"a-)" +
          path + R"(","bytes":)" + std::to_string(bytes) + R"(,"isFolder":)" +
          (folder ? "true" : "false") + R"(,"path":"/dest/)" + path + R"(","size":)" +
          std::to_string(size) + R"(,"state":")" + state +
          R"(","transferRate":{"bytesPerSecond":1048576,"remainingTime":3}}})");
  }
  // The job's transferRate is null, so the job line shows "0 B/s  ETA -"; stats is spliced in as
  // raw JSON.
  void Job(int64_t bytes, int64_t total, bool complete, bool canceled, const std::string& stats) {
    Event(R"({"type":"job-progress","data":{"jobId":"j1","jobName":"Reel","bytes":)" +
          std::to_string(bytes) + R"(,"totalBytes":)" + std::to_string(total) +
          R"(,"isCanceled":)" + (canceled ? "true" : "false") + R"(,"isPaused":false,)" +
          R"("isComplete":)" + (complete ? "true" : "false") + R"(,"stats":)" + stats +
          R"(,"timestamp":"2026-12-15T12:00:00Z","transferType":"download","transferRate":null}})");
  }
  const FileRow* outcome = nullptr;
};

TEST_F(DisplayTest, LiveBlockShowsMovingFilesAndFitsTheWidth) {
  Job(1 << 20, 4 << 20, false, false, R"({"pending":1,"downloading":2,"total":3})");
  File("a.mov", "downloading", 512 << 10, 1 << 20);
  File("sub/b.mov", "downloading", 0, 3 << 20);
  File("c.mov", "pending", 0, 10);
  File("x.mov", "downloading", 5, 10, "other-job");   // another job: not ours
  File("folder", "downloading", 5, 10, "j1", true);   // folders are never shown
  LiveState state{"Downloading", "8 Mbit/s", false, true, 8};
  auto lines = LiveLines(view, state, Style{false, 100});
  // Job line, a.mov, sub/b.mov and the status line: the pending c.mov, the other job's file and
  // the folder get no line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("Downloading Reel"), std::string::npos) << lines[0];
  // 1 MiB of 4 MiB is 25%.
  EXPECT_NE(lines[0].find(" 25%  1.0 MiB / 4.0 MiB  0 B/s  ETA -"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("a.mov"), std::string::npos);
  // 512 KiB of 1 MiB is 50%, with rate and ETA taken from the file event.
  EXPECT_NE(lines[1].find(" 50%  512.0 KiB / 1.0 MiB       1.0 MiB/s  ETA 3s"),
            std::string::npos)
      << lines[1];
  // The columns of the file lines line up whatever their figures.
  EXPECT_EQ(lines[1].find('['), lines[2].find('['));
  EXPECT_EQ(lines[1].find("ETA"), lines[2].find("ETA"));
  EXPECT_NE(lines[2].find("sub/b.mov"), std::string::npos);
  EXPECT_NE(lines[3].find("limit 8 Mbit/s"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("c cancel"), std::string::npos);
  // With one file row allowed, the second moving file folds into the "more" line; the names are
  // ASCII, so 30 columns are 30 bytes.
  state.maxFiles = 1;
  lines = LiveLines(view, state, Style{false, 30});
  EXPECT_EQ(lines[2], "  ... and 1 more");
  for (const auto& line : lines) EXPECT_LE(line.size(), 30u) << line;
  // The job event is neither complete nor canceled.
  EXPECT_FALSE(view.finished());
}

TEST_F(DisplayTest, OutcomesAndTheFinalReport) {
  File("a.mov", "downloading", 5, 10);
  // Only end states yield an outcome: "complete" waits for verification, and a repeated state
  // yields nothing.
  EXPECT_EQ(outcome, nullptr);
  File("a.mov", "complete", 10, 10);
  EXPECT_EQ(outcome, nullptr);  // verification follows
  File("a.mov", "verified", 10, 10);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(OutcomeLine(view, *outcome, Style{}), "verified  a.mov  10 B");
  File("a.mov", "verified", 10, 10);
  EXPECT_EQ(outcome, nullptr);  // a repeated state is no new outcome
  File("b.mov", "error", 0, 20);
  ASSERT_NE(outcome, nullptr);
  // In color, the padded label sits inside the color codes and the space after it stays outside.
  EXPECT_EQ(OutcomeLine(view, *outcome, Style{true, 80}), "\x1b[31mfailed   \x1b[0m b.mov  20 B");
  File("c.mov", "canceled", 0, 30);
  File("d.mov", "complete", 40, 40);
  // Canceled, and the stats hold no pending or moving file.
  Job(50, 100, false, true, R"({"verified":1,"complete":1,"error":1,"canceled":1,"total":4})");
  EXPECT_TRUE(view.finished());  // canceled, and nothing moves any more

  // The fields are title, reasons keyed by asset ID, log path, not canceled by the user, and 2
  // seconds; 50 B in 2 s gives 25 B/s.
  ReportInput in{"Download \"Reel\"", {{"a-b.mov", "[404] not found"}}, "/dest/Reel.log", false,
                 2};
  auto lines = ReportLines(view, in, Style{});
  std::vector<std::string> want = {
      "Download \"Reel\": finished with failures",
      "  1 verified, 1 completed unverified, 1 failed, 1 canceled (4 files)",
      "  50 B of 100 B in 2s (25 B/s)",
      "  unverified d.mov",
      "  failed     b.mov: [404] not found",
      "  canceled   c.mov",
      "  job log: /dest/Reel.log",
  };
  EXPECT_EQ(lines, want);
  // Only the headline changes when the user canceled.
  in.canceledByUser = true;
  EXPECT_EQ(ReportLines(view, in, Style{})[0], "Download \"Reel\": canceled");
  // A resumed job shows what it took over; its rate counts only what moved now.
  in.resumed = "Resuming: 1 files already here, 30 of 100 bytes";
  // The rate leaves out the 30 reused bytes: (50 - 30) / 2 = 10 B/s. The resumed line follows the
  // totals line.
  in.reusedBytes = 30;
  lines = ReportLines(view, in, Style{});
  EXPECT_EQ(lines[2], "  50 B of 100 B in 2s (10 B/s)");
  EXPECT_EQ(lines[3], "  Resuming: 1 files already here, 30 of 100 bytes");
}

TEST_F(DisplayTest, FinishedOnlyWithTheLastProgress) {
  Job(0, 10, false, true, R"({"pending":1,"total":1})");
  // The file still counted as pending keeps the view open, even though the job is canceled.
  EXPECT_FALSE(view.finished());  // canceled, but a file still waits for its last state
  Job(10, 10, true, false, R"({"verified":1,"total":1})");
  EXPECT_TRUE(view.finished());
  ReportInput in;
  in.title = "Download \"Reel\"";
  // No failures and no log: the headline says "done".
  EXPECT_EQ(ReportLines(view, in, Style{})[0],
            "Download \"Reel\": done");
}

// Names, reasons and the log's path come from outside: none of their controls reaches the
// terminal, and a reason the job log keyed by the escaped path is still found.
TEST_F(DisplayTest, OutsideTextIsEscaped) {
  File(R"(\u001b]0;t\u0007\u009b2J.mov)", "error", 0, 1);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(OutcomeLine(view, *outcome, Style{}), "failed    \\x1b]0;t\\x07\\u009b2J.mov  1 B");
  Event(R"({"type":"job-progress","data":{"jobId":"j1","jobName":"R\u202eeel","bytes":0,)"
        R"("totalBytes":1,"isCanceled":false,"isPaused":false,"isComplete":true,)"
        R"("stats":{"error":1,"total":1},"transferRate":null}})");
  EXPECT_EQ(LiveLines(view, LiveState{"Downloading", "", false, false, 8}, Style{false, 100})[0]
                .find("Downloading R\\u202eeel"),
            0u);
  // The reason is keyed by the full, already escaped path, as the job log writes it, and it is
  // still matched to the file. The reason's own controls and those in the log path are escaped
  // too.
  ReportInput in{"Download \"R\u202eeel\"",
                 {{"/dest/\\x1b]0;t\\x07\\u009b2J.mov", "gone\x1b[2J"}},
                 "/logs/\x1b.log", false, 1};
  auto lines = ReportLines(view, in, Style{});
  EXPECT_EQ(lines.front(), "Download \"R\\u202eeel\": finished with failures");
  // Headline, counts, totals, then the failed file.
  EXPECT_EQ(lines[3], "  failed     \\x1b]0;t\\x07\\u009b2J.mov: gone\\x1b[2J");
  EXPECT_EQ(lines.back(), "  job log: /logs/\\x1b.log");
}

TEST(FitTest, CutsByCodePoints) {
  EXPECT_EQ(Fit("short", 10), "short");
  // Fit counts code points, not bytes: Ü and ä take two bytes each, yet width 8 keeps 5 code
  // points plus "...". Below room for "...", the text is cut plainly, and width 0 gives an empty
  // string.
  EXPECT_EQ(Fit("Überlänge.mov", 8), "Überl...");
  EXPECT_EQ(Fit("abcdef", 2), "ab");
  EXPECT_EQ(Fit("abc", 0), "");
}

}  // namespace
}  // namespace tandrel::cli
