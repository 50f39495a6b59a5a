// Eventually: polls a condition until it holds or a real-time limit passes. For tests that wait
// on work other tasks finish; a passing test returns as soon as the condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace tandrel::testing {

template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tandrel::testing
