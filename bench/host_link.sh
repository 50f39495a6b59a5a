#!/usr/bin/env bash
# Host-link throughput of the real helper binary, then the send-path micro-benchmarks.
#
#   bench/host_link.sh [lines]        (default: 1000000)
#
# Builds a Release tree in build-bench/ with the benchmarks, pipes "wakeup" and then `lines` small
# lines into tandrel-transfer and times it until it exits at the end of its input: once with a
# type that has no handler (the reader task's decode-and-drop rate), once with "credentials" (each
# line also starts a handler task) and once with "wakeup" (each handler also sends an "awake"
# event through the send task to standard output; events still pending when the input ends are
# lost, as the helper exits at once). Then runs bench/host_link_bench for the send path in
# process. The tokens in the input are made up.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
build=build-bench

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON -DTANDREL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tandrel-transfer host_link_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# input <file> <line>: "wakeup", then `lines` copies of the line.
input() {
  awk -v n="$lines" -v line="$2" 'BEGIN {
    print "{\"type\":\"wakeup\",\"data\":{\"preferences\":{},\"version\":\"bench\"}}"
    for (i = 0; i < n; i++) print line }' >"$1"
}
input "$tmp/unhandled.jsonl" \
  '{"type":"noop","data":{"jobId":"3f1c7d2e-9a4b-4c1e-8f7a-2b6d5e4c3a21","index":7}}'
input "$tmp/credentials.jsonl" \
  '{"type":"credentials","data":{"token":"Bearer bench.bench.bench","refreshToken":"bench"}}'
# A repeated "wakeup" is answered with "awake": events through the real send task and stdout.
input "$tmp/wakeup.jsonl" '{"type":"wakeup","data":{}}'

# run <name> <file>: pipes the file through the helper; the helper exits with 3 at its end.
run() {
  local name=$1 file=$2 start end status
  start=$(date +%s%N)
  set +e
  cat "$file" | /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$build/src/tandrel-transfer" >"$tmp/out" \
    2>/dev/null
  status=$?
  set -e
  end=$(date +%s%N)
  if [ "$status" -ne 3 ]; then
    echo "$name: unexpected exit status $status" >&2
    exit 1
  fi
  grep -q '"type":"awake"' "$tmp/out" || echo "$name: no awake event (the helper exited first)" >&2
  # The CPU time of the helper (all its threads) per line does not depend on the machine's load.
  awk -v n="$lines" -v ns=$((end - start)) -v name="$name" -v events="$(wc -l <"$tmp/out")" \
    -v cpu="$(grep -v Command "$tmp/cpu" | awk '{print $1 + $2}')" 'BEGIN {
    s = ns / 1e9
    printf "%-24s %d lines in %.2f s: %.0f lines/s, %.2f us CPU per line; %d events out: %.0f/s\n",
      name, n, s, n / s, cpu * 1e6 / n, events, events / s }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
run "lines without a handler" "$tmp/unhandled.jsonl"
run "credentials lines" "$tmp/credentials.jsonl"
run "wakeup lines" "$tmp/wakeup.jsonl"
"$build/bench/host_link_bench" --benchmark_min_time=2
