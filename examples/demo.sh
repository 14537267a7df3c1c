#!/usr/bin/env bash
# A short tour of twsftp against the in-process fake SFTP server: a listing,
# a stat, a link, a SHA-256 of a large generated file, a download, and what
# the media player sees through the handler and the folder backend.
# Run from the project root after building (./run demo does both).
set -euo pipefail
cd "$(dirname "$0")/.."
TWSFTP=${TWSFTP:-build/twsftp}
TREE=examples/media-tree.json
[ -x "$TWSFTP" ] || { echo "demo: $TWSFTP is not built (run ./run build)" >&2; exit 1; }

show() {
  printf '\n$ twsftp --fake %s' "$TREE"
  printf ' %q' "$@"
  printf '\n'
  "$TWSFTP" --fake "$TREE" "$@"
}

echo "== fake media tree: $TREE"
show ls /
show ls --json /Movies
show stat "/Movies/Big Sample (2024).mkv"
show readlink "/Latest movie"
show cat "/Music/Example Artist - First Album/album.m3u"
show sha256 "/Movies/Big Sample (2024).mkv"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
show get "/Music/Example Artist - First Album/cover.jpg" "$work/cover.jpg"
echo "(downloaded $(stat -c %s "$work/cover.jpg") bytes)"
show session

echo
echo "== the host's view: the remote-content handler and the folder backend"
show host validate
show host list /Movies
show host stream '{"path":"/Movies/Big Sample (2024).mkv","name":"Big Sample (2024).mkv","folder":false}'
show browse / --page-size 4
