#include "common/time_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tandrel {
namespace {

// Detached tasks may read the real clock while the process exits: the clock must outlive the
// static objects torn down at exit (a sanitizer build reports the use after free otherwise).
TEST(RealTimeSourceDeathTest, TasksMayReadTheClockWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 4; ++i) {
          std::thread([] {
            for (;;) (void)RealTimeSource()->Now();
          }).detach();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tandrel
