#include "common/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "common/chan.h"
#include "common/context.h"
#include "testing/eventually.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

TEST(TaskTest, ManyBlockedTasksDoNotStarveEachOther) {
  // Every task waits until all of them have started: a pool that queued tasks behind blocked
  // ones would never get there.
  constexpr int kTasks = 200;
  std::latch started(kTasks);
  auto [release, open] = Context::WithCancel(Context::Background());
  Chan<int> results;
  for (int i = 0; i < kTasks; ++i) {
    Go([&, i, release = release] {
      started.count_down();
      release->Wait();
      results.Send(i);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.try_wait(); }));
  open();
  std::vector<bool> seen(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    auto v = results.Receive();
    ASSERT_TRUE(v.has_value());
    seen[*v] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kTasks);
}

TEST(TaskTest, IdleThreadsAreReused) {
  ASSERT_TRUE(Eventually([] { return GetTaskPoolStats().queued == 0; }));
  size_t before = GetTaskPoolStats().threads;
  for (int i = 0; i < 100; ++i) {
    WaitGroup wg;
    wg.Add();
    Go([&wg] { wg.Done(); });
    wg.Wait();
    // The worker has parked again before the next task arrives.
    ASSERT_TRUE(Eventually([] { return GetTaskPoolStats().idle >= 1; }));
  }
  EXPECT_LE(GetTaskPoolStats().threads, before + 1);
}

TEST(TaskTest, WaitGroupWaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> done{0};
  wg.Add(50);
  for (int i = 0; i < 50; ++i) {
    Go([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace tandrel
