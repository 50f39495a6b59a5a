/*
 * Checks that each state value from 0 to 10 has the expected name and that the nine known states
 * round-trip through JSON as quoted names. It also checks that unknown JSON leaves a state
 * unchanged without failing.
 */
#include "engine/transfer/state.h"

#include <gtest/gtest.h>

namespace tandrel::transfer {
namespace {

TEST(StateTest, NamesAndJson) {
  struct Case {
    int value;
    const char* name;
  } cases[] = {{0, "Unknown state"}, {1, "pending"},        {2, "started"},       {3, "uploading"},
               {4, "downloading"},   {5, "parts-complete"}, {6, "complete"},      {7, "verified"},
               {8, "error"},         {9, "canceled"},       {10, "Unknown state"}};
  for (const auto& c : cases) {
    State s = static_cast<State>(c.value);
    EXPECT_EQ(ToString(s), c.name) << c.value;
    // 0 and 10 have no JSON form to round-trip, so only their text is checked.
    if (c.value < 1 || c.value > 9) continue;
    std::string text = json::Encode(s);
    EXPECT_EQ(text, std::string("\"") + c.name + "\"");
    State back{};
    EXPECT_TRUE(json::Decode(text, back)) << "decoding succeeds";
    EXPECT_EQ(back, s);
  }
  // Anything but a known name leaves the value and is no error.
  for (const char* input : {"3", "\"Pending\"", "\"nope\"", "null", "{}"}) {
    // Verified is not the default, so a decode that touched the value would show. "Pending" is
    // rejected because names compare exactly, case included.
    State s = State::Verified;
    EXPECT_TRUE(json::Decode(input, s)) << input;
    EXPECT_EQ(s, State::Verified) << input;
  }
}

}  // namespace
}  // namespace tandrel::transfer
