#!/bin/sh
# Peak memory of reading generated edit lists: a realistic FCP7 XML and FCPXML of about the given
# size, and hostile XML of empty elements (the most elements per byte) and of text runs between
# them (the most nodes per "<").
# Usage: bench/edit_list_memory.sh <build dir with -DTANDREL_BENCH=ON> [MiB]
set -eu
bench="$1/bench/edit_list_bench"
mib="${2:-60}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
here=$(dirname "$0")
for kind in fcp7 fcpxml dense mixed; do
  ext=xml
  [ "$kind" = fcpxml ] && ext=fcpxml
  list="$dir/$kind.$ext"
  /usr/bin/python3 "$here/edit_list_gen.py" "$kind" "$mib" > "$list"
  size=$(stat -c %s "$list")
  out=$(/usr/bin/time -f '%M' "$bench" "$list" 2>"$dir/time" || true)
  echo "$kind: $((size / 1048576)) MiB, $(tail -n 1 "$dir/time") KiB peak RSS, $out" | tr '\n' ' '
  echo
done
