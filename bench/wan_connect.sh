#!/usr/bin/env bash
# Connect + login + first listing over a link with real added latency (the
# WAN rig ../shared/tools/wan.sh, RTT 50 ms by default), side by side with
# OpenSSH's sftp: bench_round_trips run inside the rig's client namespace
# against the rig's sshd, which prints the median and range of interleaved
# runs and the round trips of each case (the library, the host handler's
# first listing and its second one on the kept connection, `twsftp ls`,
# `twsftp host list`, `sftp -b` with one `ls`).
#
# Needs root, the rig and its tools (vde2, iputils-ping) and a built
# build/bench/bench_round_trips; skipped with a message otherwise.  The rig is
# shared: every use holds /tmp/wan.lock, and the rig is left as it was found
# (down, or up at its earlier delay).  Environment: TW_WAN_RTT (ms, default
# 50), TW_BENCH_RUNS (default 5), TW_BENCH_BUILD (build folder, default build),
# TW_WAN_LOCK_WAIT (seconds to wait for the lock, default 900).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WAN=$ROOT/../shared/tools/wan.sh
BUILD=${TW_BENCH_BUILD:-build}
BENCH=$ROOT/$BUILD/bench/bench_round_trips
RTT=${TW_WAN_RTT:-50}

skip() { echo "wan_connect: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the rig's namespaces"
[ -x "$WAN" ] || [ -f "$WAN" ] || skip "$WAN missing"
for t in vde_switch wirefilter ping ip flock; do
  command -v "$t" >/dev/null 2>&1 || skip "$t missing (apt-get install vde2 iputils-ping)"
done
[ -x "$BENCH" ] || skip "$BENCH not built"
[ -x "$ROOT/$BUILD/twsftp" ] || skip "$ROOT/$BUILD/twsftp not built"

# The lock is held on fd 9 by this shell only: the rig's daemons that `up`
# may restart must not inherit it, or they would hold it after we are gone.
exec 9>>/tmp/wan.lock
if ! flock -w "${TW_WAN_LOCK_WAIT:-900}" 9; then
  echo "wan_connect: skipped (/tmp/wan.lock still held after ${TW_WAN_LOCK_WAIT:-900} s)"
  exit 0
fi
wan() { bash "$WAN" "$@" 9>&-; }

before=$(wan status 2>/dev/null) && was_up=1 || was_up=0
old_rtt=$(sed -n 's/.*added RTT \([0-9]*\) ms.*/\1/p' <<<"$before")
restore() {
  if [ "$was_up" = 0 ]; then
    wan down >/dev/null 2>&1
  elif [ -n "$old_rtt" ] && [ "$old_rtt" != "$RTT" ]; then
    wan up "$old_rtt" >/dev/null 2>&1
  fi
}
trap restore EXIT

wan up "$RTT" >/dev/null 2>&1 || { echo "wan_connect: the rig did not come up"; exit 0; }
echo "wan_connect: RTT $RTT ms added ($(wan run ping -c 3 -q "10.211.0.2" 2>/dev/null | tail -1))"
wan run env TW_BENCH_RUNS="${TW_BENCH_RUNS:-5}" "$BENCH"
echo "targets: connect+login+first listing <= 0.5x sftp's time; second listing within the idle time <= 4 round trips"
