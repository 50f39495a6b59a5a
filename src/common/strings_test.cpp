/*
 * Checks PathBase on a URL, on trailing slashes, and on the empty and root paths. A backslash is
 * not a separator, so the Windows path comes back whole.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

TEST(StringsTest, PathElements) {
  struct Case {
    std::string path, want;
  } cases[] = {{"file://localhost/Volumes/a.mov", "a.mov"},
               {"dir/sub//", "sub"},
               {"", "."},
               {"///", "/"},
               {"C:\\Media\\a.mov", "C:\\Media\\a.mov"}};
  for (const auto& c : cases) EXPECT_EQ(PathBase(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tandrel
