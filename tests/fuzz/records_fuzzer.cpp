// libFuzzer entry: every input is an asset list as the service would send it; see
// records_target.h for what is checked.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz/records_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* checker = [] {
    auto dir = std::filesystem::temp_directory_path() / "tandrel-records-fuzz";
    std::filesystem::create_directories(dir);
    return new tandrel::fuzz::RecordsChecker(dir.string());
  }();
  auto broken = checker->Check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (broken) {
    std::fprintf(stderr, "property broken: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
