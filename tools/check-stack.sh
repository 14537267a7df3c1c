#!/usr/bin/env bash
# Checks the stack frames of the library's functions: the host runs the
# library on threads of its own, whose stacks may be small, so no single
# frame may pass a bound (16 KiB unless TW_STACK_LIMIT says otherwise; a
# whole exported call stays under 64 KiB, which the stack tests measure).
# The compiler writes each object's frame sizes (-fstack-usage) when the
# build is configured with -DTW_STACK_USAGE=ON.
#   tools/check-stack.sh [BUILD_DIR]
# With BUILD_DIR (configured with TW_STACK_USAGE=ON and built), reads its
# frames; without, configures and builds the library alone in build-stack/.
# Prints the largest frames, then each frame over the bound that
# tools/stack-exceptions.txt does not list (one function a line, as printed
# here; '#' starts a comment) and exits 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
limit=${TW_STACK_LIMIT:-16384}
top=15
exceptions=$root/tools/stack-exceptions.txt
dir=${1:-}
if [ -z "$dir" ]; then
  dir=$root/build-stack
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTW_STACK_USAGE=ON -DTW_TESTS=OFF -DTW_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"${TW_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target quorvel-tidewell-sftp-file-client >/dev/null
fi
grep -q '^TW_STACK_USAGE:BOOL=ON$' "$dir/CMakeCache.txt" 2>/dev/null ||
  { echo "check-stack: $dir is not configured with -DTW_STACK_USAGE=ON" >&2; exit 1; }

# Each line of a .su file: "file:line:column:function<TAB>bytes<TAB>qualifiers".
frames=$(mktemp)
trap 'rm -f "$frames"' EXIT
find "$dir/CMakeFiles" -path '*/tw_layer_*.dir/*' -name '*.su' -exec cat {} + |
  awk -F'\t' -v src="$root/" '{ loc = $1; sub(src, "", loc); printf "%d\t%s\t%s\n", $2, $3, loc }' |
  sort -t$'\t' -k1,1nr >"$frames"
[ -s "$frames" ] || { echo "check-stack: no frame sizes under $dir (not built yet?)" >&2; exit 1; }

echo "check-stack: the $top largest frames of $(wc -l <"$frames") functions (bytes, kind, where):"
head -n "$top" "$frames" | awk -F'\t' '{ printf "  %8d  %-16s %s\n", $1, $2, $3 }'

allowed=()
if [ -f "$exceptions" ]; then
  while IFS= read -r line; do
    line=${line%%#*}
    line=$(sed 's/[[:space:]]*$//' <<<"$line")
    [ -n "$line" ] && allowed+=("$line")
  done <"$exceptions"
fi

status=0
excused=0
seen=()
while IFS=$'\t' read -r bytes kind where; do
  [ "$bytes" -gt "$limit" ] || break
  # The function as listed: the location less its line and column.
  fn=$(sed -E 's/^([^:]*):[0-9]+:[0-9]+:/\1:/' <<<"$where")
  listed=0
  for a in "${allowed[@]}"; do [ "$a" = "$fn" ] && listed=1; done
  if [ $listed -eq 1 ]; then
    excused=$((excused + 1))
    seen+=("$fn")
    echo "check-stack: $bytes bytes ($kind) in $fn: over $limit, listed in tools/stack-exceptions.txt"
  else
    echo "check-stack: $bytes bytes ($kind) in $fn: over the bound of $limit" >&2
    status=1
  fi
done <"$frames"
# An exception that no longer applies is reported, so the list shrinks.
for a in "${allowed[@]}"; do
  used=0
  for f in "${seen[@]}"; do [ "$a" = "$f" ] && used=1; done
  [ $used -eq 1 ] || echo "check-stack: $a is listed in tools/stack-exceptions.txt but no longer over $limit: remove it"
done
if [ $status -eq 0 ]; then
  if [ $excused -gt 0 ]; then
    echo "check-stack: no frame over $limit bytes but the $excused listed"
  else
    echo "check-stack: no frame over $limit bytes"
  fi
fi
exit $status
