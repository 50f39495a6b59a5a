// libFuzzer entry: every input is one host line; see line_target.h for what is checked.
#include <cstdio>
#include <cstdlib>

#include "fuzz/line_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* checker = new tandrel::fuzz::LineChecker();
  auto outcome = checker->Check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (outcome.broken) {
    std::fprintf(stderr, "property broken: %s\n", outcome.broken->c_str());
    std::abort();
  }
  return 0;
}
