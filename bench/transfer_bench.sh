#!/usr/bin/env bash
# Part transfers and manager, side by side with aria2c, curl and dd in one run.
#
#   bench/transfer_bench.sh [runs]        (default: 3)
#
# Environment: TANDREL_BENCH_BUILD (the Release build tree, default build-bench),
# TANDREL_BENCH_MIB (size of the test file, default 2048), TMPDIR (where the files go; it needs
# about three times the file size free).
#
# Builds bench/transfer_bench, writes a file of random bytes into a temporary directory and serves
# it with nginx on 127.0.0.1 (plain HTTP, so that the figures are the engine's and not OpenSSL's;
# sendfile on; PUTs through the WebDAV module into the same tree). Then, `runs` rounds, each tool
# once per round so that all of them see the same machine:
#   download: transfer_bench (20 MiB parts, 16 at a time) | aria2c -x16 -s16 -k20M | curl -o
#   page-cache write speed: dd if=/dev/zero bs=1M (no sync)
#   upload:   transfer_bench (20 MiB parts, one PUT each, 8 at a time) | curl -T (one PUT)
#   limit:    transfer_bench downloading 1 GiB with the manager's throttle at 50 MB/s
# Every downloaded and uploaded copy is compared with the source (cmp); a difference stops the
# run. Each command starts after a sync, with no dirty pages left by the one before. Wall time is taken around each command; CPU (user + system) and peak resident memory of the
# client process come from /usr/bin/time. Prints the medians as a Markdown table and the raw rows.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${TANDREL_BENCH_BUILD:-build-bench}
mib=${TANDREL_BENCH_MIB:-2048}
size=$((mib * 1024 * 1024))
limit=50000000
limit_size=$((1024 * 1024 * 1024))
[ "$limit_size" -le "$size" ] || limit_size=$size

for tool in nginx aria2c curl dd cmp /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON -DTANDREL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target transfer_bench >/dev/null
bench_bin=$(realpath "$build/bench/transfer_bench")

tmp=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/www/src" "$tmp/www/up" "$tmp/nginx/logs" "$tmp/nginx/temp" "$tmp/out"
src=$tmp/www/src/file.bin
head -c "$size" /dev/urandom >"$src"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
# As root the workers would switch to "nobody", who cannot enter the temporary directory.
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
$user_line
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
    location /up/ {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null -r 0-0 "$base/src/file.bin" && break
  sleep 0.1
done
curl -sf -o /dev/null -r 0-0 "$base/src/file.bin" || { cat "$tmp/nginx/logs/error.log" >&2; exit 1; }

rows=$tmp/rows.tsv
: >"$rows"
# measure <name> <bytes> <command...>: runs the command under /usr/bin/time and appends
# "name bytes wall-seconds cpu-seconds max-rss-KiB load user-seconds system-seconds" to the rows.
# The dirty pages of the previous command are written back first, so that no command pays for
# another's writes.
measure() {
  local name=$1 bytes=$2 start end load
  shift 2
  sync
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S %M' -o "$tmp/time.txt" "$@" >"$tmp/cmd.out" 2>"$tmp/cmd.err" || {
    echo "$name failed:" >&2
    cat "$tmp/cmd.out" "$tmp/cmd.err" >&2
    exit 1
  }
  end=$(date +%s%N)
  read -r user sys rss <"$tmp/time.txt"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$bytes" \
    "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" "$rss" "$load" "$user" \
    "$sys" >>"$rows"
}
same() {  # same <copy> [bytes]: the copy equals the source (its first bytes)
  if [ $# -eq 2 ]; then cmp -n "$2" "$1" "$src"; else cmp "$1" "$src"; fi || {
    echo "$1 differs from the source" >&2
    exit 1
  }
}

for round in $(seq "$runs"); do
  measure ours-download "$size" "$bench_bin" download "$base/src/file.bin" "$tmp/out/ours.bin" "$size"
  same "$tmp/out/ours.bin"
  rm -f "$tmp/out/ours.bin"

  measure aria2c "$size" aria2c -q -x16 -s16 -k20M --file-allocation=none --allow-overwrite=true \
    --auto-file-renaming=false -d "$tmp/out" -o aria2c.bin "$base/src/file.bin"
  same "$tmp/out/aria2c.bin"
  rm -f "$tmp/out/aria2c.bin"

  measure curl-download "$size" curl -sS -o "$tmp/out/curl.bin" "$base/src/file.bin"
  same "$tmp/out/curl.bin"
  rm -f "$tmp/out/curl.bin"

  measure dd-page-cache "$size" dd if=/dev/zero of="$tmp/out/dd.bin" bs=1M count="$mib" status=none
  rm -f "$tmp/out/dd.bin"

  measure ours-upload "$size" "$bench_bin" upload "$base/up/ours-$round" "$src"
  cat "$tmp/www/up/ours-$round"/part-* | cmp - "$src" || { echo "upload $round differs" >&2; exit 1; }
  rm -rf "$tmp/www/up/ours-$round"

  measure curl-upload "$size" curl -sS -f -T "$src" "$base/up/curl-$round/file.bin"
  same "$tmp/www/up/curl-$round/file.bin"
  rm -rf "$tmp/www/up/curl-$round"

  measure ours-limit-50MB "$limit_size" "$bench_bin" download "$base/src/file.bin" \
    "$tmp/out/limit.bin" "$limit_size" --limit "$limit"
  same "$tmp/out/limit.bin" "$limit_size"
  rm -f "$tmp/out/limit.bin"
done

echo "Plain HTTP over loopback to nginx $(nginx -v 2>&1 | cut -d/ -f2); $mib MiB file; $runs runs each,"
echo "medians; $(nproc) cores; load average (1 min) at the start of each run in the last column."
echo
echo "| client | MiB/s | MB/s | CPU s/GiB | peak RSS MiB | load average |"
echo "|---|---|---|---|---|---|"
# Medians per client of rate, CPU per GiB and peak RSS (each on its own), loads as a range.
awk -F'\t' '
  { n[$1]++; k = $1 SUBSEP n[$1]
    rate[k] = $2 / $3; cpu[k] = $4 / ($2 / 1073741824); rss[k] = $5 / 1024; load[k] = $6
    if (!($1 in order)) { order[$1] = ++clients; name[clients] = $1 } }
  function median(a, c, cnt,    i, j, v, t) {
    for (i = 1; i <= cnt; i++) v[i] = a[c SUBSEP i]
    for (i = 1; i <= cnt; i++) for (j = i + 1; j <= cnt; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return cnt % 2 ? v[(cnt + 1) / 2] : (v[cnt / 2] + v[cnt / 2 + 1]) / 2
  }
  END {
    for (c = 1; c <= clients; c++) {
      x = name[c]; lo = hi = load[x SUBSEP 1]
      for (i = 2; i <= n[x]; i++) { l = load[x SUBSEP i]; if (l < lo) lo = l; if (l > hi) hi = l }
      printf "| %s | %.0f | %.1f | %.2f | %.1f | %s |\n", x, median(rate, x, n[x]) / 1048576,
        median(rate, x, n[x]) / 1e6, median(cpu, x, n[x]), median(rss, x, n[x]),
        lo == hi ? lo : lo "-" hi
    }
  }' "$rows"
echo
echo "Raw rows (client, bytes, wall s, CPU s, peak RSS KiB, load, user s, system s):"
sed 's/^/    /' "$rows"
