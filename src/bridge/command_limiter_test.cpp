#include "bridge/command_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tandrel::bridge {
namespace {

using namespace std::chrono_literals;

TEST(CommandLimiterTest, RunsAtMostTheLimitAndEveryCommandInTurn) {
  auto limiter = std::make_shared<CommandLimiter>(3);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    limiter->Run([&, i] {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      order.push_back(i);
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 3; }));
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done == 20; }));
  }
  EXPECT_EQ(most, 3);
  // The waiting ones start in the order they came.
  std::vector<int> waited(order.begin() + 3, order.end());
  EXPECT_TRUE(std::is_sorted(waited.begin(), waited.end()));
}

}  // namespace
}  // namespace tandrel::bridge
