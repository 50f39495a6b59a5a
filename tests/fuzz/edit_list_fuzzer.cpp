// libFuzzer entry: every input is one edit list for each reader; see edit_list_target.h for what
// is checked.
#include <cstdio>
#include <cstdlib>

#include "fuzz/edit_list_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto broken = tandrel::fuzz::EditListChecker::Check(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (broken) {
    std::fprintf(stderr, "property broken: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
