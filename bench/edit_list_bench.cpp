// Reads one edit list as a conform download does and prints how many names it gave, or why it
// was refused; run under /usr/bin/time -v for the peak memory (bench/edit_list_memory.sh).
#include <cstdio>

#include "engine/conform/edit_list.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: edit_list_bench <list>\n");
    return 2;
  }
  auto result = tandrel::conform::GetFileNamesFromFile(argv[1]);
  std::printf("%zu names\n", result.Names.size());
  if (result.Err) std::printf("error: %s\n", result.Err->Message().c_str());
  return result.Err ? 1 : 0;
}
