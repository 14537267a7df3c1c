#!/usr/bin/env bash
# Checks that no library folder includes from a folder it may not use: the
# "may use" column of src/README.md's table is the rule, read here so that the
# map and the check cannot drift apart. Prints each offending include and
# exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/../src"
status=0
declare -A allowed
layers=()
while IFS= read -r line; do
  # | `ssh/` | owns ... | keys, crypto, wire, platform, base |
  layer=$(sed -n 's/^| `\([a-z/]*\)\/` |.*/\1/p' <<<"$line")
  [ -n "$layer" ] || continue
  may=$(awk -F'|' '{print $4}' <<<"$line")
  layers+=("$layer")
  allowed[$layer]=" $(tr -c 'a-z/\n' ' ' <<<"$may") "
done < README.md
[ ${#layers[@]} -gt 0 ] || { echo "check-layers: no layer table in src/README.md" >&2; exit 1; }
for layer in "${layers[@]}"; do
  for f in "$layer"/*.h "$layer"/*.cpp; do
    [ -f "$f" ] || continue
    while IFS= read -r inc; do
      dir=${inc%/*}
      [ "$dir" = "$inc" ] && continue            # a public header from include/
      [ "$dir" = "$layer" ] && continue
      case "${allowed[$layer]}" in *" $dir "*) continue ;; esac
      echo "check-layers: src/$f includes \"$inc\", but $layer/ may not use $dir/" >&2
      status=1
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
[ $status -eq 0 ] && echo "check-layers: ${#layers[@]} folders include only what they may use"
exit $status
