/*
 * Checks ParseArgs against tables of whitespace-split command lines. One table holds lines that
 * must parse, each with a check on the resulting Options. Another holds lines that must fail, each
 * with a fragment the error message has to contain. A last test asks only that each help text
 * mentions one option or section of its command. Parsing needs no setup, so every case runs
 * directly in the test.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tandrel::cli {
namespace {

// Splits on whitespace only and does no quoting, so a case cannot carry an argument that contains
// a space; "download a  b" gives {"download", "a", "b"}.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(ParseArgsTest, AcceptedLines) {
  struct Case {
    std::string line;
    // Each case checks only the fields it concerns, and every other field goes unchecked.
    std::function<void(const Options&)> check;
  };
  const Case cases[] = {
      {"download a b --to /tmp/x",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::kDownload);
         EXPECT_EQ(o.operands, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(o.to, "/tmp/x");
         EXPECT_EQ(o.conflict, "keep-both");
         EXPECT_FALSE(o.mhl);
       }},
      {"download a --mhl", [](const Options& o) { EXPECT_TRUE(o.mhl); }},
      // Options before the command, short forms, grouped flags, attached and "=" values.
      {"-qt/tmp/y download -x e1 --exclude=e2 -p h264_540 a",
       [](const Options& o) {
         // "-qt/tmp/y" groups -q with -t, and -t takes the rest of the word as its value, so
         // verbosity drops to -1 and `to` becomes "/tmp/y".
         EXPECT_EQ(o.verbosity, -1);
         EXPECT_EQ(o.to, "/tmp/y");
         EXPECT_EQ(o.exclude, (std::vector<std::string>{"e1", "e2"}));
         EXPECT_EQ(o.rendition, "h264_540");
       }},
      {"download -r link", [](const Options& o) {
         EXPECT_EQ(o.reviewLink, "link");
         // -r consumes "link" as its value, so no operand is left, yet the line is accepted where
         // a bare "download" is rejected.
         EXPECT_TRUE(o.operands.empty());
       }},
      {"upload clip.mov Day -f folder --limit 8 --json --on-conflict skip",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::kUpload);
         EXPECT_EQ(o.folder, "folder");
         EXPECT_EQ(o.limitMbps, 8);
         EXPECT_EQ(o.output, OutputMode::kJson);
         EXPECT_EQ(o.conflict, "skip");
       }},
      {"conform cut.edl -f F -a A -t out --proxy-server http://p:3128",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::kConform);
         EXPECT_EQ(o.account, "A");
         EXPECT_EQ(o.proxyMode, "server");  // implied by the server
       }},
      {"download -- -starts-with-dash", [](const Options& o) {
         // After "--", a word that starts with a dash becomes an operand instead of an unknown
         // option.
         EXPECT_EQ(o.operands, std::vector<std::string>{"-starts-with-dash"});
       }},
      // Help needs nothing else, whatever else is missing.
      {"upload --help", [](const Options& o) {
         EXPECT_TRUE(o.help);
         EXPECT_EQ(o.command, Command::kUpload);
       }},
      {"-h", [](const Options& o) { EXPECT_EQ(o.command, Command::kNone); }},
  };
  for (const auto& c : cases) {
    auto o = ParseArgs(Split(c.line));
    // ASSERT ends the whole test at the first rejected line, so the cases after it do not run; the
    // message names the line and the parser's reason.
    ASSERT_TRUE(o.has_value()) << c.line << ": " << o.error().Message();
    c.check(*o);
  }
}

TEST(ParseArgsTest, UsageErrors) {
  // Each expected text is a substring of the message, not the whole of it; "upload a" only
  // requires that the message mention --folder, and "" splits into no arguments at all.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no command given"},
      {"fetch a", "unknown command \"fetch\""},
      {"download", "at least one asset ID"},
      {"download a --folder f", "--folder does not apply to download"},
      {"upload a", "--folder"},
      {"upload a -f f --to x", "--to does not apply to upload"},
      {"upload a -f f --mhl", "--mhl does not apply to upload"},
      {"conform a b -f f -a x", "exactly one edit list"},
      {"conform a -f f", "--account"},
      {"download a --limit fast", "invalid limit"},
      {"download a --limit 1.5", "whole megabits"},
      {"download a --on-conflict newest", "one of keep-both, overwrite, skip"},
      {"download a --proxy-mode server", "needs --proxy-server"},
      {"download a --to", "--to needs a value"},
      {"download a --json=yes", "--json takes no value"},
      {"download a --colour", "unknown option --colour"},
      {"download a -Z", "unknown option -Z"},
  };
  for (const auto& [line, want] : cases) {
    auto o = ParseArgs(Split(line));
    ASSERT_FALSE(o.has_value()) << line;
    EXPECT_NE(o.error().Message().find(want), std::string::npos)
        << line << ": " << o.error().Message();
  }
}

TEST(HelpTextTest, EachCommandNamesItsOptions) {
  // Only the program's help is expected to describe exit statuses; each command's help is checked
  // for an option of its own.
  EXPECT_NE(HelpText(Command::kNone).find("Exit status"), std::string::npos);
  EXPECT_NE(HelpText(Command::kDownload).find("--review-link"), std::string::npos);
  EXPECT_NE(HelpText(Command::kUpload).find("--folder"), std::string::npos);
  EXPECT_NE(HelpText(Command::kConform).find("--account"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
