#!/usr/bin/env bash
# Folders over a link with real added latency (the WAN rig
# ../shared/tools/wan.sh), side by side with OpenSSH's sftp: runs
# build/bench/bench_wan_folders inside the rig's client namespace against the
# rig's sshd at each round-trip time given (default 50 and 200 ms), which
# prints the medians and ranges of interleaved runs.
#
# Needs root, the rig and its tools (vde2, iputils-ping) and a built
# build/bench/bench_wan_folders; skipped with a message otherwise. The rig is
# shared: each round-trip time is one run under /tmp/wan-rig.lock, and the
# rig is brought down inside the lock. Environment: TW_BENCH_RUNS (default 5
# at 50 ms, 3 above: one run at 200 ms takes about two minutes),
# TW_BENCH_BUILD (build folder, default build).
#   bench/wan_folders.sh [RTT_MS...]
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WAN=$ROOT/../shared/tools/wan.sh
BENCH=$ROOT/${TW_BENCH_BUILD:-build}/bench/bench_wan_folders

skip() { echo "wan_folders: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the rig's namespaces"
[ -f "$WAN" ] || skip "$WAN missing"
for t in vde_switch wirefilter ping ip flock; do
  command -v "$t" >/dev/null 2>&1 || skip "$t missing (apt-get install vde2 iputils-ping)"
done
[ -x "$BENCH" ] || skip "$BENCH not built"

for rtt in "${@:-50 200}"; do
  for r in $rtt; do
    runs=${TW_BENCH_RUNS:-$([ "$r" -le 50 ] && echo 5 || echo 3)}
    flock /tmp/wan-rig.lock bash -c '
      bash "$1" up "$2" >/dev/null 2>&1 || { echo "wan_folders: the rig did not come up"; exit 0; }
      timeout 580 bash "$1" run env TW_WAN_RTT="$2" TW_BENCH_RUNS="$3" "$4"
      bash "$1" down >/dev/null 2>&1' _ "$WAN" "$r" "$runs" "$BENCH"
  done
done
