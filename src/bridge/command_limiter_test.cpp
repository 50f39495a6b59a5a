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
  // With one slot the commands run one after another in the order they came; with several, the
  // tasks that free their slots race to report, so only the count is exact.
  for (int limit : {1, 3}) {
    auto limiter = std::make_shared<CommandLimiter>(limit);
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
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == limit; })) << limit;
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done == 20; })) << limit;
    EXPECT_EQ(most, limit);
    EXPECT_EQ(order.size(), 20u);
    if (limit == 1) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
  }
}

}  // namespace
}  // namespace tandrel::bridge
