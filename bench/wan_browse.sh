#!/usr/bin/env bash
# Largest stall of a paced 4 MB/s stream on its own session while another
# thread lists a 10,000-entry folder through the handler, against the same
# stream alone, at RTT 50 ms on the WAN rig (../shared/tools/wan.sh): runs
# bench_browse_stall in the client namespace, TW_WAN_RUNS (3) times.
# Target: the stall with the listing at most 2 round trips above the one
# without.
#
# Needs root, the rig's tools and a built build/bench/bench_browse_stall;
# skipped with a message otherwise. The rig has fixed namespace names, so
# the whole run holds /tmp/wan-rig.lock and brings the rig down inside it.
# Environment: TW_WAN_RUNS (3), TW_BROWSE_SECONDS (10), TW_BENCH_BUILD
# (build), WAN_RIG (the rig script).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${TW_BENCH_BUILD:-build}
RIG=${WAN_RIG:-$ROOT/../shared/tools/wan.sh}
RUNS=${TW_WAN_RUNS:-3}
SECONDS_EACH=${TW_BROWSE_SECONDS:-10}
BENCH=$ROOT/$BUILD/bench/bench_browse_stall
RTT=50

skip() { echo "wan_browse: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the network namespaces"
for t in vde_switch wirefilter flock; do command -v "$t" >/dev/null || skip "$t missing"; done
[ -f "$RIG" ] || skip "rig $RIG missing"
[ -x "$BENCH" ] || skip "build $BUILD/bench/bench_browse_stall first"

if [ -z "${TW_WAN_LOCKED:-}" ]; then
  # -o: the rig's daemons must not inherit (and keep) the lock.
  TW_WAN_LOCKED=1 exec flock -o /tmp/wan-rig.lock bash "$ROOT/bench/wan_browse.sh" "$@"
fi

WORK=$(mktemp -d /tmp/tw-wan-browse-XXXXXX)
chmod 755 "$WORK"
cleanup() {
  bash "$RIG" down >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/big"
(cd "$WORK/big" && seq -f 'e%05g.ogg' 0 9999 | xargs touch)
chmod -R a+rX "$WORK"

bash "$RIG" up "$RTT" >"$WORK/up.log" 2>&1 || { echo "wan_browse: rig up failed"; cat "$WORK/up.log"; exit 0; }
in_wan() { bash "$RIG" run bash -c "$1"; }
in_wan "printf '{\"HostName\":\"%s\",\"ServerPort\":%s,\"UserName\":\"%s\",\"PrivateKey\":\"%s\",\"TimeoutMs\":60000}\n' \$WAN_SERVER \$WAN_PORT \$WAN_USER \"\$(awk '{printf \"%s\\\\n\", \$0}' \$WAN_KEY)\" >$WORK/lib.json
        echo \$WAN_FILE >$WORK/file"
FILE=$(cat "$WORK/file")
echo "wan_browse: RTT $RTT ms, $RUNS runs of $SECONDS_EACH s alone + $SECONDS_EACH s beside a listing"
for i in $(seq "$RUNS"); do
  echo "--- run $i"
  in_wan "$BENCH $WORK/lib.json $FILE $WORK/big $SECONDS_EACH $RTT 4" 2>&1
done
echo "target: largest stall beside the listing <= 2 round trips above the stream alone"
exit 0
