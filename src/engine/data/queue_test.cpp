/*
 * Tests the queue's front insertion, its index bounds, and its reuse after Destroy, using string
 * values.
 */
#include "engine/data/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::data {
namespace {

// Pops until the optional comes back empty, so the queue is always left empty.
std::vector<std::string> Drain(Queue<std::string>& q) {
  std::vector<std::string> out;
  while (auto v = q.Pop()) out.push_back(*v);
  return out;
}

TEST(QueueTest, RequeuePutsTheValueFirst) {
  Queue<std::string> q;
  q.Push("a");
  q.Push("b");
  q.Requeue("x");
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"x", "a", "b"}));
}

TEST(QueueTest, IndexOperations) {
  Queue<std::string> q;
  for (const char* v : {"x", "a", "b"}) q.Push(v);

  // Minus one, the length 3 and 100 all lie outside [0, 3); neither call may change the queue, as
  // the Length check after the loop confirms.
  for (int64_t bad : {-1, 3, 100}) {
    EXPECT_EQ(q.PeekAt(bad), std::nullopt) << bad;
    EXPECT_EQ(q.PopAt(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(q.Length(), 3);
  EXPECT_EQ(q.PeekAt(2), "b");
  EXPECT_EQ(q.Length(), 3);

  // Popping index 1 shifts b from index 2 down to index 1.
  EXPECT_EQ(q.PopAt(1), "a");
  EXPECT_EQ(q.PeekAt(1), "b");
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(QueueTest, DestroyLeavesAUsableQueue) {
  Queue<std::string> q;
  q.Push("a");
  q.Push("b");
  q.Destroy();
  EXPECT_EQ(q.Length(), 0);
  q.Push("c");
  EXPECT_EQ(Drain(q), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace tandrel::data
