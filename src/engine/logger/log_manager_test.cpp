/*
 * Tests the process-wide job log table through its free functions: that the first initialisation
 * of an ID fixes the logger and its file, that concurrent first calls share one logger, that
 * failures store nothing, and that Close and contexts without an ID lead to the default logger.
 * Each test makes its own temporary folder and job ID, and TearDown closes that ID and removes the
 * folder, so tests never meet each other's loggers in the shared table.
 */
#include "engine/logger/log_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::logger {
namespace {

namespace fs = std::filesystem;

// Each test works under its own folder and job IDs, since the table is process-wide.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and a random number make both the folder and the job ID unique, even when
    // several test processes share the temporary directory.
    const std::string unique =
        std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    dir_ = fs::temp_directory_path() / ("tandrel-logmanager-" + unique);
    id_ = "job-" + unique;
  }
  void TearDown() override {
    // Leaves no logger of this ID in the process-wide table. Closing an ID that was never opened
    // does nothing, so failed tests are covered too.
    Close(id_);
    fs::remove_all(dir_);
  }

  size_t FilesIn(const fs::path& folder) {
    // A folder that was never created counts as empty, because some tests expect no folder to be
    // made at all.
    if (!fs::exists(folder)) return 0;
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  }

  fs::path dir_;
  std::string id_;
};

TEST_F(LogManagerTest, EmptyIDFailsWithoutAFile) {
  auto l = InitWithID("", dir_.string(), "job.log");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), "No ID provided when initializing the logger");
  // The empty ID is refused before any folder is created, so dir_ itself must not exist.
  EXPECT_EQ(FilesIn(dir_), 0u);
}

TEST_F(LogManagerTest, FirstCallFixesTheFile) {
  auto first = InitWithID(id_, (dir_ / "one").string(), "job.log");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Another folder and file name are given here, yet the logger made by the first call comes back,
  // and no folder "two" is created.
  auto second = CreateLoggerIfDoesntExist(id_, (dir_ / "two").string(), "other.log");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(fs::exists(dir_ / "two"));
  EXPECT_EQ(WithID(id_), *first);
  EXPECT_EQ(GetLogFilePath(*first), (dir_ / "one" / "job.log").string());
}

TEST_F(LogManagerTest, ConcurrentFirstCallsShareOneLogger) {
  std::vector<std::shared_ptr<FileLogger>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Every thread asks for a different file name, so a second opened file would show up in the
      // file count below.
      auto l = InitWithID(id_, dir_.string(), "job-" + std::to_string(i) + ".log");
      if (l) got[i] = *l;
    });
  }
  for (auto& t : threads) t.join();
  // A set that held only nullptr would also have size one, so got[0] is also checked to be a real
  // logger.
  EXPECT_EQ(std::set<std::shared_ptr<FileLogger>>(got.begin(), got.end()).size(), 1u);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(FilesIn(dir_), 1u);
}

TEST_F(LogManagerTest, FailedOpenStoresNothing) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // dir_/file is a plain file, so no folder can be made under it. The retry with the same ID
  // succeeds, which shows the failed open stored nothing.
  EXPECT_FALSE(InitWithID(id_, (dir_ / "file").string(), "job.log").has_value());
  auto retry = InitWithID(id_, dir_.string(), "job.log");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(GetLogFilePath(*retry), (dir_ / "job.log").string());
}

TEST_F(LogManagerTest, CloseFallsBackToTheDefaultLogger) {
  auto l = InitWithID(id_, dir_.string(), "job.log");
  ASSERT_TRUE(l.has_value());
  // Two Close calls in a row; the second finds no logger and does nothing.
  Close(id_);
  Close(id_);  // a second close is harmless
  auto fallback = WithID(id_);
  EXPECT_NE(fallback, *l);
  // WithID now returns the default logger, which has no file path. An ID that was never used gets
  // that same default logger.
  EXPECT_EQ(GetLogFilePath(fallback), "");
  EXPECT_EQ(WithID("no-such-job"), fallback);
}

TEST_F(LogManagerTest, ContextCarriesTheJobID) {
  auto ctx = Context::WithValue(Context::Background(), kContextIDKey, id_);
  auto l = InitWithContext(*ctx, dir_.string(), "job.log");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(WithContext(*ctx), *l);
  // A context that carries no ID resolves to the default logger, the same as an unknown ID does.
  EXPECT_EQ(WithContext(*Context::Background()), WithID("no-such-job"));
}

TEST_F(LogManagerTest, ContextWithoutStringIDFails) {
  // Values of another type under the ID key no longer compile: the key's type is the value's.
  const ContextPtr contexts[] = {Context::Background()};
  for (const auto& ctx : contexts) {
    // Background carries no ID, so the call fails before any folder is made.
    auto l = InitWithContext(*ctx, dir_.string(), "job.log");
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Message(), "Missing ID value in provided context");
  }
  EXPECT_EQ(FilesIn(dir_), 0u);
}

}  // namespace
}  // namespace tandrel::logger
