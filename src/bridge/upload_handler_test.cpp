// The job name of an upload the host did not name.
#include "bridge/upload_handler.h"

#include <gtest/gtest.h>

#include "bridge/download_handler.h"

namespace tandrel::bridge {
namespace {

TEST(CreateUploadJobNameTest, OnePathNamesTheJob) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Upload Batch"},
      {{"/a.mov", "/b.mov"}, "Upload Batch"},
      {{"C:\\media\\clip.mov"}, "clip"},
      {{"C:\\media\\Day 1\\"}, "Day 1"},
      {{"/media/Day 1//"}, "Day 1"},
      {{"/media/archive.tar.gz"}, "archive.tar"},
      {{"/media/.hidden"}, ""},
      {{""}, "."},
  };
  for (const auto& [paths, name] : cases) {
    EXPECT_EQ(CreateUploadJobName(paths), name) << (paths.empty() ? "" : paths.front());
  }
  // A name without a stem still gives a log file name.
  EXPECT_TRUE(CreateLogFilename(CreateUploadJobName({"/media/.hidden"})).starts_with("Untitled"));
}

}  // namespace
}  // namespace tandrel::bridge
