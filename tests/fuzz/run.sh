#!/usr/bin/env bash
# Builds and runs a libFuzzer target: "line" (the host line decoder and the JSON layer, the
# default), "edit_list" (the EDL, Final Cut Pro 7 XML and FCPXML readers) or "records" (asset
# records from the service planned into local paths).
#
#   tests/fuzz/run.sh [line|edit_list|records] [seconds] [libFuzzer flags...]   (default: 120 s)
#
# Opt-in, apart from the main g++ build: it compiles the sources it needs straight with clang 16
# (Debian's clang-16 and libclang-rt-16-dev, installed here when missing). clang 14 cannot build
# libstdc++ 12's <expected>; clang 16 can once it advertises the C++20 concepts level, which it
# implements but does not yet announce. Everything goes to build-fuzz/: the binary, the growing
# corpus, and crash-* files of failing inputs (re-run one with build-fuzz/<target>_fuzzer FILE).
set -euo pipefail
cd "$(dirname "$0")/../.."
target=line
case ${1:-} in line|edit_list|records) target=$1; shift ;; esac
seconds=${1:-120}
shift || true

cxx=${CXX_FUZZ:-clang++-16}
runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
if ! command -v "$cxx" >/dev/null || [ ! -f "$runtime" ]; then
  echo "installing clang-16 and libclang-rt-16-dev" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi

out=build-fuzz
sources=()
libs=()
case $target in
  line)
    globs=(src/common/*.cpp src/protocol/*.cpp src/bridge/ipc.cpp)
    seeds=../tests/fuzz/corpus
    flags=(-max_len=8192 -dict=../tests/fuzz/json.dict)
    ;;
  edit_list)
    # The readers only: the search beside them needs the service client.
    globs=(src/common/*.cpp
           src/engine/conform/{edit_list,edl,fcp7xml,fcpxml,names,parse_result,xml_record}.cpp)
    seeds=../tests/fuzz/edit_list_corpus
    flags=(-max_len=65536 -dict=../tests/fuzz/edit_list.dict)
    libs=(-lre2 -lpugixml)
    ;;
  records)
    globs=(src/common/*.cpp src/engine/api/asset.cpp src/engine/download/local_path.cpp
           src/engine/fileutils/fileutils.cpp src/engine/data/*.cpp)
    seeds=../tests/fuzz/records_corpus
    flags=(-max_len=8192 -dict=../tests/fuzz/json.dict)
    libs=(-licuuc -lxxhash)
    ;;
esac
for f in "${globs[@]}"; do
  case $f in *_test.cpp) ;; *) sources+=("$f") ;; esac
done
mkdir -p "$out/corpus-$target"
"$cxx" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Itests "${sources[@]}" "tests/fuzz/${target}_fuzzer.cpp" -lpthread "${libs[@]}" \
  -o "$out/${target}_fuzzer"

cd "$out"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer
fi
# New inputs go to the first folder; the checked-in seeds are read only.
exec "./${target}_fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  "${flags[@]}" "$@" "corpus-$target" "$seeds"
