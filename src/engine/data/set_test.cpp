/*
 * Tests that repeated adds and removals of missing members leave the set unchanged, and that
 * Iterate stops at a false return.
 */
#include "engine/data/set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tandrel::data {
namespace {

// Collects the members into an ordered set, because Iterate visits them in no fixed order.
std::set<std::string> Members(const Set& s) {
  std::set<std::string> out;
  s.Iterate([&](const std::string& m) {
    out.insert(m);
    return true;
  });
  return out;
}

TEST(SetTest, AddAndRemoveAreIdempotent) {
  Set s;
  s.Add("a");
  s.Add("b");
  s.Add("a");
  s.Remove("x");
  EXPECT_EQ(s.Length(), 2);
  EXPECT_EQ(Members(s), (std::set<std::string>{"a", "b"}));
  s.Remove("a");
  s.Remove("a");
  EXPECT_EQ(Members(s), std::set<std::string>{"b"});
}

TEST(SetTest, IterateStopsAtFirstFalse) {
  Set s;
  for (const char* m : {"a", "b", "c"}) s.Add(m);
  int calls = 0;
  s.Iterate([&](const std::string&) {
    ++calls;
    return false;
  });
  // Exactly one call, whichever member the set happens to visit first.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tandrel::data
