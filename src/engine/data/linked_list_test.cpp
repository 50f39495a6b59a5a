/*
 * Tests the key list through its public calls only. After each change it checks that forward and
 * backward walks agree, that Len matches the walk, and that an appended key lands last.
 * Table-driven cases cover moves toward either end, moves that change nothing, and removal at each
 * position. Further tests cover Pop and four threads that reorder the list while walking it.
 */
#include "engine/data/linked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::data {
namespace {

using KeyList = std::vector<std::string>;

// The keys in order, walked forwards, after checking that a backward walk mirrors it (so a
// broken `prev` link or a stale first/last shows up in every test).
KeyList Keys(LinkedList& list) {
  std::vector<std::string> forward;
  // A walk starts from the empty text and stops when the empty text comes back.
  for (std::string k = list.NextOf(""); !k.empty(); k = list.NextOf(k)) forward.push_back(k);
  std::vector<std::string> backward;
  for (std::string k = list.PreviousOf(""); !k.empty(); k = list.PreviousOf(k)) {
    // Inserting each key at the front turns the backward walk into forward order, so both vectors
    // compare directly.
    backward.insert(backward.begin(), k);
  }
  EXPECT_EQ(forward, backward) << "prev links do not mirror next links";
  EXPECT_EQ(static_cast<int64_t>(forward.size()), list.Len());
  return forward;
}

// Checks the order, then that an appended key lands after the true last key (a stale `last_`
// shows up here).
void ExpectOrderThenAppend(LinkedList& list, KeyList want) {
  EXPECT_EQ(Keys(list), want);
  // No case uses D as a key, so Add always appends it; a stale last_ would leave the old tail
  // linked wrongly, and the mirror check in Keys would catch it.
  list.Add("D");
  want.push_back("D");
  EXPECT_EQ(Keys(list), want);
}

void AddAll(LinkedList& list, const std::vector<std::string>& keys) {
  for (const auto& k : keys) list.Add(k);
}

TEST(LinkedListTest, EmptyList) {
  LinkedList list;
  EXPECT_EQ(list.Len(), 0);
  EXPECT_EQ(list.NextOf(""), "");
  EXPECT_EQ(list.String(), "");
  list.Remove("A");
  EXPECT_EQ(list.Pop(), "");
  EXPECT_EQ(Keys(list), KeyList{});
}

TEST(LinkedListTest, StringNumbersKeysFromZero) {
  LinkedList list;
  AddAll(list, {"A", "B", "C"});
  EXPECT_EQ(list.String(), "0 A\n1 B\n2 C\n");
}

TEST(LinkedListTest, AddIgnoresEmptyAndDuplicateKeys) {
  LinkedList list;
  AddAll(list, {"A", "", "B", "A"});
  EXPECT_EQ(Keys(list), (KeyList{"A", "B"}));
}

TEST(LinkedListTest, Moves) {
  enum Op { kBefore, kAfter };
  struct Case {
    Op op;
    std::string key, target;
    KeyList want;
  };
  // Every case starts from A, B, C; the first six take a key from one end or the middle to another
  // position.
  const Case cases[] = {
      {kBefore, "C", "A", {"C", "A", "B"}},
      {kBefore, "A", "C", {"B", "A", "C"}},
      {kAfter, "C", "A", {"A", "C", "B"}},
      {kAfter, "A", "C", {"B", "C", "A"}},
      {kBefore, "B", "A", {"B", "A", "C"}},
      {kAfter, "B", "C", {"A", "C", "B"}},
      // Moves to where the key already is, onto itself, or around a missing key change nothing.
      {kBefore, "A", "B", {"A", "B", "C"}},
      {kAfter, "B", "A", {"A", "B", "C"}},
      {kBefore, "A", "A", {"A", "B", "C"}},
      {kAfter, "A", "A", {"A", "B", "C"}},
      {kBefore, "A", "X", {"A", "B", "C"}},
      {kAfter, "X", "A", {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    // A fresh list for each case keeps the cases independent of each other.
    LinkedList list;
    AddAll(list, {"A", "B", "C"});
    if (c.op == kBefore) {
      list.MoveBefore(c.key, c.target);
    } else {
      list.MoveAfter(c.key, c.target);
    }
    SCOPED_TRACE((c.op == kBefore ? "MoveBefore(" : "MoveAfter(") + c.key + ", " + c.target + ")");
    ExpectOrderThenAppend(list, c.want);
  }
}

TEST(LinkedListTest, Remove) {
  struct Case {
    KeyList start;
    std::string key;
    KeyList want;
  };
  // Removal of the only key, the first, the middle, the last, and a key that is not in the list.
  const Case cases[] = {
      {{"A"}, "A", {}},
      {{"A", "B", "C"}, "A", {"B", "C"}},
      {{"A", "B", "C"}, "B", {"A", "C"}},
      {{"A", "B", "C"}, "C", {"A", "B"}},
      {{"A", "B", "C"}, "X", {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    LinkedList list;
    AddAll(list, c.start);
    list.Remove(c.key);
    SCOPED_TRACE("Remove(" + c.key + ")");
    // After removal the key is unknown, so its successor is the empty text, as for any missing
    // key.
    EXPECT_EQ(list.NextOf(c.key), "");
    ExpectOrderThenAppend(list, c.want);
  }
}

TEST(LinkedListTest, PopTakesTheFirstKey) {
  LinkedList list;
  AddAll(list, {"A", "B"});
  EXPECT_EQ(list.Peek(), "A");
  EXPECT_EQ(list.Pop(), "A");
  EXPECT_EQ(Keys(list), KeyList{"B"});
}

TEST(LinkedListTest, ConcurrentReorderingKeepsEveryKey) {
  LinkedList list;
  const KeyList keys = {"A", "B", "C", "D", "E", "F"};
  AddAll(list, keys);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread copies its own t; the list and the key table are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& k = keys[(i + t) % keys.size()];
        const auto& target = keys[(i * 7 + t) % keys.size()];
        if (i % 2) {
          list.MoveBefore(k, target);
        } else {
          list.MoveAfter(k, target);
        }
        list.String();  // a walk racing with the moves must end
      }
    });
  }
  for (auto& th : threads) th.join();
  // The end state is compared as a sorted list, so a lost or duplicated key fails the test
  // whatever order the threads left.
  KeyList got = Keys(list);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, keys);
}

}  // namespace
}  // namespace tandrel::data
