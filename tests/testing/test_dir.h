// A fresh, empty folder for the running test: <temp>/tandrel-<prefix>-<pid>-<test name>. What an
// earlier run left there is removed first; the test removes it when it ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::testing {

inline std::filesystem::path FreshTestDir(std::string_view prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tandrel-" + std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tandrel::testing
