#!/usr/bin/env bash
# Builds and runs a libFuzzer target: the host line decoder and the JSON layer (line, the
# default), or asset records from the service planned into local paths (records).
#
#   [FUZZ_TARGET=records] tests/fuzz/run.sh [seconds] [libFuzzer flags...]   (default: 120 seconds)
#
# Opt-in, apart from the main g++ build: it compiles the sources it needs straight with clang 16
# (Debian's clang-16 and libclang-rt-16-dev, installed here when missing). clang 14 cannot build
# libstdc++ 12's <expected>; clang 16 can once it advertises the C++20 concepts level, which it
# implements but does not yet announce. Everything goes to build-fuzz/: the binary, the growing
# corpus, and crash-* files of failing inputs (re-run one with build-fuzz/line_fuzzer FILE).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-120}
shift || true

cxx=${CXX_FUZZ:-clang++-16}
runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
if ! command -v "$cxx" >/dev/null || [ ! -f "$runtime" ]; then
  echo "installing clang-16 and libclang-rt-16-dev" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi

target=${FUZZ_TARGET:-line}
out=build-fuzz
mkdir -p "$out/corpus-$target"
sources=()
libs=(-lpthread)
case $target in
  line) globs=(src/common/*.cpp src/bridge/ipc.cpp) ;;
  records)
    globs=(src/common/*.cpp src/engine/api/asset.cpp src/engine/download/local_path.cpp
           src/engine/fileutils/fileutils.cpp src/engine/data/*.cpp)
    libs+=(-licuuc -lxxhash) ;;
  *) echo "unknown FUZZ_TARGET $target" >&2; exit 2 ;;
esac
for f in "${globs[@]}"; do
  case $f in *_test.cpp) ;; *) sources+=("$f") ;; esac
done
"$cxx" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Itests "${sources[@]}" "tests/fuzz/${target}_fuzzer.cpp" "${libs[@]}" \
  -o "$out/${target}_fuzzer"

cd "$out"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer
fi
# New inputs go to the first folder; the checked-in seeds are read only.
seeds=../tests/fuzz/corpus
[ "$target" = line ] || seeds=../tests/fuzz/corpus-$target
exec "./${target}_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
  -print_final_stats=1 -dict=../tests/fuzz/json.dict "$@" "corpus-$target" "$seeds"
