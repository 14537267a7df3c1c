#!/usr/bin/env bash
# Reads that survive a dropped link, over the WAN rig (../shared/tools/wan.sh)
# at an added round trip of TW_WAN_RTT ms (50): bench_resume streams 4 MB/s
# from the rig's sshd through a relay in the client namespace that cuts or
# stalls the link for 20 s mid-stream, and prints the time from the outage's
# end to data flowing again. Needs root, vde2 and a built
# build/bench/bench_resume; skipped with a message otherwise. Holds
# /tmp/wan.lock for its whole run. Environment: TW_WAN_RTT (50),
# TW_RESUME_RUNS (2), TW_BENCH_BUILD (build), WAN_RIG (the rig script).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${TW_BENCH_BUILD:-build}
RIG=${WAN_RIG:-$ROOT/../shared/tools/wan.sh}
RTT=${TW_WAN_RTT:-50}
BIN=$ROOT/$BUILD/bench/bench_resume

skip() { echo "wan_resume: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the network namespaces"
for t in vde_switch wirefilter flock; do command -v "$t" >/dev/null || skip "$t missing"; done
[ -f "$RIG" ] || skip "rig $RIG missing"
[ -x "$BIN" ] || skip "build $BUILD/bench/bench_resume first"

if [ -z "${TW_WAN_LOCKED:-}" ]; then
  TW_WAN_LOCKED=1 exec flock -o /tmp/wan.lock bash "$0" "$@"
fi

WAS_UP=0
bash "$RIG" status >/dev/null 2>&1 && WAS_UP=1
cleanup() { [ "$WAS_UP" = 1 ] || bash "$RIG" down >/dev/null 2>&1; }
trap cleanup EXIT INT TERM

bash "$RIG" up "$RTT" >/dev/null || skip "the rig did not come up"
echo "wan_resume: added RTT $RTT ms"
bash "$RIG" run "$BIN"
