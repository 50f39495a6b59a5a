/*
 * Tests job file loggers made by LogFileLogger::New. It checks that the folder is created and the
 * name cleaned, that an empty name becomes a timestamp, that existing files and links are never
 * overwritten or followed, that failures are reported, how each entry is prefixed and ended, and
 * that writes after Close are dropped. Each test works in its own random temporary folder, which
 * TearDown removes.
 */
#include "engine/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tandrel::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Regex for the date and time, then a space, that begins every entry in a log file.
constexpr const char* kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tandrel-logger-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LoggerTest, CreatesFolderAndCleansTheName) {
  auto l = LogFileLogger::New((dir_ / "a" / "b").string(), "a:b?.log");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  // ':' and '?' each become '-' in the cleaned name, and both nested folders a and b are created.
  EXPECT_EQ((*l)->LogFilePath(), (dir_ / "a" / "b" / "a-b-.log").string());
  EXPECT_TRUE(fs::is_regular_file((*l)->LogFilePath()));
}

TEST_F(LoggerTest, EmptyNameIsTheLocalTime) {
  auto l = LogFileLogger::New(dir_.string(), "");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_THAT(fs::path((*l)->LogFilePath()).filename().string(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.log"));
}

TEST_F(LoggerTest, NeverTruncatesOrFollowsWhatIsThere) {
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "job.log") << "another job's log\n";
  // The dangling link holds "job 1.log". An exclusive create also fails with EEXIST on a link, so
  // the numbering moves past it and the link target is never created.
  fs::create_symlink(dir_ / "elsewhere" / "target", dir_ / "job 1.log");  // dangling
  auto first = LogFileLogger::New(dir_.string(), "job.log");
  auto second = LogFileLogger::New(dir_.string(), "job.log");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // "job.log" and "job 1.log" are taken, so the first logger gets "job 2.log" and the second gets
  // the next free name, "job 3.log".
  EXPECT_EQ((*first)->LogFilePath(), (dir_ / "job 2.log").string());
  EXPECT_EQ((*second)->LogFilePath(), (dir_ / "job 3.log").string());
  EXPECT_EQ(Read(dir_ / "job.log"), "another job's log\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "target"));
  // The file is created with mode 0644, so others never get write permission.
  EXPECT_EQ(fs::status(dir_ / "job 2.log").permissions() & fs::perms::others_write,
            fs::perms::none);
}

TEST_F(LoggerTest, FolderThatCannotBeMadeFails) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  const std::string folder = (dir_ / "file" / "sub").string();
  auto l = LogFileLogger::New(folder, "job.log");
  ASSERT_FALSE(l.has_value());
  // The folder cannot be created under a plain file. The message names that folder, then a full
  // stop and a newline, then the cause.
  EXPECT_THAT(l.error().Message(),
              MatchesRegex("Failed creating log file at path " + folder + "\\.\n.+"));
}

TEST_F(LoggerTest, EntriesCarryThePrefixAndOneLineEnd) {
  auto made = LogFileLogger::New(dir_.string(), "job.log");
  ASSERT_TRUE(made.has_value());
  FileLogger& l = **made;
  // Println always adds a newline, even to text that already ends in one ("ends\n" gives two).
  // Printf adds one only when the text lacks it ("done\n" keeps one). A newline inside the text
  // gets no prefix of its own.
  l.Println("header");
  l.Println("");
  l.Printf("part %d of %s", 2, "clip.mov");
  l.Printf("done\n");
  l.Println("two\nlines");
  l.Println("ends\n");

  const std::string p = kPrefix;
  EXPECT_THAT(Read(dir_ / "job.log"), MatchesRegex(p + "header\n" +                             //
                                                   p + "\n" +                                   //
                                                   p + "part 2 of clip.mov\n" + p + "done\n" +  //
                                                   p + "two\nlines\n" + p + "ends\n\n"));
}

TEST_F(LoggerTest, WritesAfterCloseAreDropped) {
  auto made = LogFileLogger::New(dir_.string(), "job.log");
  ASSERT_TRUE(made.has_value());
  (*made)->Println("before");
  (*made)->Close();
  (*made)->Println("after");
  (*made)->Close();
  // Only "before" reaches the file. The write after Close is dropped, and the second Close does
  // nothing.
  EXPECT_THAT(Read(dir_ / "job.log"), MatchesRegex(std::string(kPrefix) + "before\n"));
}

}  // namespace
}  // namespace tandrel::logger
