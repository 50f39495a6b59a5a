/*
 * Tests of the cancellation tree, covering how an end spreads to descendants and not to ancestors,
 * how deadlines are reported, and how AfterFunc callbacks are run or stopped. Value lookup and
 * shadowing are tested too, along with detaching through WithoutCancel. The last tests race
 * context creation and destruction against a parent's end. Most tests read the outcome through
 * ErrText, which checks both that a context ended and why.
 */
#include "common/context.h"
#include "common/without_cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Keys are matched by object address, not by name or type.
constexpr ContextKey<std::string> kID{"ID"};
constexpr ContextKey<int> kCount{"count"};
constexpr ContextKey<std::string> kMissing{"missing"};
// A second key of the same name and type is another key.
constexpr ContextKey<std::string> kOtherID{"ID"};

// A context that has not ended gives "<running>", so one text comparison checks both that it ended
// and why.
std::string ErrText(const ContextPtr& ctx) {
  auto err = ctx->Err();
  return err ? err->Message() : "<running>";
}

// The grandchild hangs below a value context that shares the root's node, so the root's cancel
// still reaches it.
TEST(ContextTest, CancelEndsDescendantsButNotAncestors) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  auto valued = Context::WithValue(root, kID, "job-1");
  auto [grandchild, cancelGrandchild] = Context::WithCancel(valued);
  auto [sibling, cancelSibling] = Context::WithCancel(root);

  cancelChild();
  EXPECT_EQ(ErrText(child), "context canceled");
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());

  cancelRoot();
  for (const auto& ctx : {root, valued, grandchild, sibling}) {
    EXPECT_TRUE(ctx->Done());
    EXPECT_EQ(ErrText(ctx), "context canceled");
  }
  // Cancel acts only once, so the grandchild keeps the reason it inherited.
  cancelGrandchild();  // later cancels change nothing
  EXPECT_EQ(ErrText(grandchild), "context canceled");
  EXPECT_FALSE(Context::Background()->Done());
  EXPECT_FALSE(Context::Background()->Err().has_value());
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  // Waits until the 1ms timer has fired. WithCancel on the ended parent then runs its callback at
  // once, so the child takes the parent's reason.
  parent->Wait();
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_EQ(ErrText(child), "context deadline exceeded");
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = Context::WithCancel(ctx);
  auto valued = Context::WithValue(child, kCount, 1);
  EXPECT_FALSE(ctx->Err().has_value());
  valued->Wait();
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  // Descendants report their ancestor's reason.
  EXPECT_EQ(ErrText(child), "context deadline exceeded");
  EXPECT_EQ(ErrText(valued), "context deadline exceeded");
  // The reason is typed, so callers tell the two ends apart without reading the text.
  EXPECT_TRUE(valued->Err()->Has(ContextError::kDeadlineExceeded));
  EXPECT_FALSE(valued->Err()->Has(ContextError::kCanceled));
  cancel();
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
}

TEST(ContextTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  // Cancel also stops the one-hour timer, through the timer ID that WithTimeout stored.
  cancel();
  EXPECT_EQ(ErrText(ctx), "context canceled");
}

TEST(ContextTest, PassedDeadlineEndsBeforeWithTimeoutReturns) {
  // Both values take the path that ends the context without a timer.
  for (Duration d : {Duration(0), Duration(-1s)}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    EXPECT_TRUE(ctx->Done()) << d.count();
    EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  }
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx->Sleep(1ms));  // a running context lets the whole time pass
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Returns false because the canceller ends the context after about 10ms, long before the hour.
  EXPECT_FALSE(ctx->Sleep(1h));
  canceller.join();
  EXPECT_FALSE(ctx->Sleep(1h));  // an ended context does not sleep at all
  // Background never ends, so WaitFor waits out the full 1ms and reports false.
  EXPECT_FALSE(Context::Background()->WaitFor(1ms));
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto valued = Context::WithValue(ctx, kCount, 1);
  std::atomic<int> runs{0}, stoppedRuns{0}, valuedRuns{0};
  uint64_t id = ctx->AfterFunc([&] { ++runs; });
  uint64_t stopped = ctx->AfterFunc([&] { ++stoppedRuns; });
  // Registered on the node the value context shares with ctx, so cancel() runs it too.
  valued->AfterFunc([&] { ++valuedRuns; });
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(ctx->StopAfterFunc(stopped));
  // The first Stop erased the entry, so a second one finds nothing.
  EXPECT_FALSE(ctx->StopAfterFunc(stopped));

  cancel();
  // The second cancel is ignored, so each callback still runs once.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stoppedRuns, 0);
  EXPECT_EQ(valuedRuns, 1);
  EXPECT_FALSE(ctx->StopAfterFunc(id));  // already ran

  // Registered after the end: runs at once, on the caller.
  int late = 0;
  EXPECT_EQ(ctx->AfterFunc([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ScopedAfterFuncUnregistersWhenDestroyed) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  {
    // Destroying this object unregisters the callback before the cancel below.
    ScopedAfterFunc scoped(*ctx, [&] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  auto root = Context::WithValue(Context::Background(), kID, "job-1");
  auto withCount = Context::WithValue(root, kCount, 7);
  auto [child, cancel] = Context::WithCancel(withCount);
  auto shadow = Context::WithValue(child, kID, "job-2");

  ASSERT_NE(child->Value(kID), nullptr);
  EXPECT_EQ(*child->Value(kID), "job-1");
  EXPECT_EQ(*shadow->Value(kID), "job-2");
  EXPECT_EQ(*root->Value(kID), "job-1");  // the parent keeps its own
  EXPECT_EQ(*shadow->Value(kCount), 7);
  // kOtherID has the same name and type as kID but is a different object, so the lookup misses.
  EXPECT_EQ(shadow->Value(kOtherID), nullptr);  // keys are objects, not names
  EXPECT_EQ(shadow->Value(kMissing), nullptr);
  EXPECT_EQ(Context::Background()->Value(kID), nullptr);
}

TEST(ContextTest, WithoutCancelKeepsTheValuesButNotTheEnd) {
  auto [parent, cancel] = Context::WithCancel(Context::WithValue(Context::Background(), kID, "job-1"));
  auto detached = WithoutCancel(parent);
  // The node of bounded has a parent that never ends, so bounded is not registered there and ends
  // only through stop or its timer.
  auto [bounded, stop] = Context::WithTimeout(detached, 1h);
  cancel();
  EXPECT_TRUE(parent->Done());
  EXPECT_FALSE(detached->Done());
  EXPECT_FALSE(bounded->Done());
  ASSERT_NE(bounded->Value(kID), nullptr);
  EXPECT_EQ(*bounded->Value(kID), "job-1");
  stop();
  EXPECT_TRUE(bounded->Done());
  EXPECT_FALSE(detached->Done());  // a child's end does not reach it either
}

TEST(ContextTest, ParentEndsAfterChildWasDropped) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  int parentRuns = 0;
  parent->AfterFunc([&] { ++parentRuns; });
  // Each pass drops a child and its grandchild. Their nodes are destroyed and removed from the
  // parent, so cancelling the parent must neither reach their callbacks nor touch freed nodes.
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancelChild] = Context::WithCancel(parent);
    auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);
    if (i % 2) {
      cancelChild();
    } else {
      child->AfterFunc([] { ADD_FAILURE() << "callback of a dropped child ran"; });
    }
  }
  // A child still held through its grandchild only.
  ContextPtr grandchild;
  {
    auto [child, cancelChild] = Context::WithCancel(parent);
    // The value context keeps the child's context, and with it the child's node, alive after the
    // scope ends, so that node stays registered and the parent's end reaches it.
    grandchild = Context::WithValue(child, kCount, 1);
  }
  cancelParent();
  EXPECT_EQ(parentRuns, 1);
  EXPECT_EQ(ErrText(grandchild), "context canceled");
}

TEST(ContextTest, ChildrenMadeWhileParentEndsAllEnd) {
  // Children are created on one thread while another cancels the parent in the middle: every
  // child must end with the parent's reason, whichever side wins each race.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> creating{false};
    std::thread canceller([&creating, &cancel = cancel] {
      while (!creating) std::this_thread::yield();
      cancel();
    });
    std::vector<std::pair<ContextPtr, CancelFunc>> children;
    for (int i = 0; i < 100; ++i) {
      children.push_back(Context::WithCancel(parent));
      // Starting the canceller after eleven children means some children register before the
      // cancel and some after it. Late ones end at once inside Add, and children made during the
      // cancel hit the race that NewChildNode handles.
      if (i == 10) creating = true;
    }
    canceller.join();
    for (const auto& child : children) ASSERT_EQ(ErrText(child.first), "context canceled");
  }
}

}  // namespace
}  // namespace tandrel
