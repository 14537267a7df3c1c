#!/usr/bin/env bash
# Reads over a link with real added round-trip time (the WAN rig,
# ../shared/tools/wan.sh: two network namespaces joined by a delaying VDE
# link, sshd on the far side), side by side with OpenSSH's sftp and raw TCP
# on the same link, interleaved run by run:
#   - at RTT 20 and 50 ms: whole-file read with default settings
#     (`twsftp sha256`) vs `sftp` default download vs raw TCP;
#   - at RTT 50 ms: sequential 64 KiB twsftpc_read_at calls (bench_read_at,
#     the way a host's demuxer reads) vs `sftp` default download;
# median and range of TW_WAN_RUNS (3) runs each, MB/s, and our peak RSS.
# The loopback comparison (chacha20-poly1305, 1 GiB, CPU per GiB) is
# bench_ssh_sftp.sh's.
#
# Needs root, vde2 (vde_switch, wirefilter), iputils-ping, python3 (for the
# raw TCP figure) and a built build/twsftp and build/bench/bench_read_at;
# skipped with a message otherwise. Holds /tmp/wan.lock for its whole run
# so nobody changes the delay under it. Environment: TW_WAN_RUNS (3),
# TW_WAN_RTTS ("20 50"; "current" measures at the delay the rig has now,
# without changing it), TW_BENCH_BUILD (build), WAN_RIG (the rig script).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${TW_BENCH_BUILD:-build}
RIG=${WAN_RIG:-$ROOT/../shared/tools/wan.sh}
RUNS=${TW_WAN_RUNS:-3}
RTTS=${TW_WAN_RTTS:-20 50}
TWSFTP=$ROOT/$BUILD/twsftp
READ_AT=$ROOT/$BUILD/bench/bench_read_at

skip() { echo "wan_read: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the network namespaces"
for t in vde_switch wirefilter ping sftp flock; do command -v "$t" >/dev/null || skip "$t missing"; done
[ -f "$RIG" ] || skip "rig $RIG missing"
[ -x "$TWSFTP" ] && [ -x "$READ_AT" ] || skip "build $BUILD/twsftp and $BUILD/bench/bench_read_at first"
HAVE_PY=0
command -v python3 >/dev/null && HAVE_PY=1

if [ -z "${TW_WAN_LOCKED:-}" ]; then
  # -o: the rig's daemons started below must not inherit (and keep) the lock.
  TW_WAN_LOCKED=1 exec flock -o /tmp/wan.lock bash "$0" "$@"
fi

WORK=$(mktemp -d /tmp/tw-wan-read-XXXXXX)
WAS_UP=0
bash "$RIG" status >/dev/null 2>&1 && WAS_UP=1
RAW_PID=
cleanup() {
  [ -n "$RAW_PID" ] && kill "$RAW_PID" 2>/dev/null
  [ "$WAS_UP" = 1 ] || bash "$RIG" down >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Raw TCP: the server sends the data file to each client; the client prints MB/s.
cat >"$WORK/raw.py" <<'EOF'
import socket, sys, time
if sys.argv[1] == 'serve':
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('0.0.0.0', int(sys.argv[3]))); s.listen(4)
    while True:
        c, _ = s.accept()
        with open(sys.argv[2], 'rb') as f: c.sendfile(f)
        c.close()
else:
    t = time.monotonic(); c = socket.create_connection((sys.argv[2], int(sys.argv[3]))); n = 0
    while True:
        b = c.recv(1 << 20)
        if not b: break
        n += len(b)
    print("%.1f" % (n / (time.monotonic() - t) / 1e6))
EOF

# One figure per call, in MB/s (empty on failure). The commands run in the
# client namespace with the rig's WAN_* variables.
in_wan() { bash "$RIG" run bash -c "$1" 2>>"$WORK/err.log"; }
mbps_of() {  # seconds -> MB/s of the data file
  awk -v s="$1" -v b="$BYTES" 'BEGIN{ if (s>0) printf "%.1f", b/s/1e6 }'
}
timed() {  # CMD: wall seconds, or nothing when it failed
  in_wan "t0=\$(date +%s.%N); ( $1 ) >/dev/null || exit 1; t1=\$(date +%s.%N); echo \"\$t1 - \$t0\" | bc -l"
}
ours_sha() {
  local s
  s=$(in_wan "/usr/bin/time -f %M -o $WORK/rss.out $TWSFTP --known-hosts \$WAN_KNOWN_HOSTS --settings $WORK/cli.json sha256 \$WAN_FILE >/dev/null 2>$WORK/sha.err && cat $WORK/rss.out" | tail -n1)
  RSS_KIB=$s
}
fig_ours() { local t; t=$(timed "$TWSFTP --known-hosts \$WAN_KNOWN_HOSTS --settings $WORK/cli.json sha256 \$WAN_FILE 2>/dev/null"); mbps_of "$t"; }
fig_sftp() { local t; t=$(timed "sftp \$WAN_SSH_OPTS -q -b $WORK/batch \$WAN_USER@\$WAN_SERVER"); mbps_of "$t"; }
fig_read_at() { in_wan "$READ_AT $WORK/lib.json \$WAN_FILE 65536" | awk '{print $1}'; }
fig_raw() { [ "$HAVE_PY" = 1 ] && in_wan "python3 $WORK/raw.py get \$WAN_SERVER 5999"; }

# median and range of the numbers on stdin: "med [min-max]"
stat3() { sort -n | awk '{a[NR]=$1} END{ if (NR==0) {print "n/a"; exit} printf "%s [%s-%s]", a[int((NR+1)/2)], a[1], a[NR]}'; }
med() { echo "$1" | awk '{print $1}'; }
ratio() { awk -v a="$(med "$1")" -v b="$(med "$2")" 'BEGIN{ if (a=="n/a"||b=="n/a"||b==0) print "n/a"; else printf "%.2f", a/b }'; }

first=1
for rtt in $RTTS; do
  if [ "$rtt" = current ]; then
    rtt=$(bash "$RIG" status 2>/dev/null | sed -n 's/.*added RTT \([0-9]*\) ms.*/\1/p')
    [ -n "$rtt" ] || { echo "wan_read: the rig is not up"; exit 0; }
    WAS_UP=1
  else
    bash "$RIG" up "$rtt" >"$WORK/up.log" 2>&1 || { echo "wan_read: rig up $rtt failed"; cat "$WORK/up.log"; exit 0; }
  fi
  if [ "$first" = 1 ]; then
    first=0
    # Settings for the CLI (key file) and the library (key text), and sftp's batch.
    in_wan "printf '{\"HostName\":\"%s\",\"ServerPort\":%s,\"UserName\":\"%s\",\"PrivateKeyFile\":\"%s\",\"TimeoutMs\":60000}\n' \$WAN_SERVER \$WAN_PORT \$WAN_USER \$WAN_KEY >$WORK/cli.json
            printf '{\"HostName\":\"%s\",\"ServerPort\":%s,\"UserName\":\"%s\",\"PrivateKey\":\"%s\",\"TimeoutMs\":60000}\n' \$WAN_SERVER \$WAN_PORT \$WAN_USER \"\$(awk '{printf \"%s\\\\n\", \$0}' \$WAN_KEY)\" >$WORK/lib.json
            echo \"get \$WAN_FILE /dev/null\" >$WORK/batch
            stat -c %s \$WAN_FILE >$WORK/size 2>/dev/null || echo \$((\${WAN_BIG_MIB:-256} * 1048576)) >$WORK/size"
    BYTES=$(cat "$WORK/size")
    echo "wan_read: $BYTES-byte file, $RUNS interleaved runs per figure (median [range]), MB/s"
    printf '%-8s %-44s %-22s %-22s %8s %8s\n' "RTT" "case" "ours" "reference" "o/ref" "o/raw"
  fi
  if [ "$HAVE_PY" = 1 ]; then
    [ -n "$RAW_PID" ] && kill "$RAW_PID" 2>/dev/null
    ip netns exec wan-s python3 "$WORK/raw.py" serve "$(in_wan 'echo $WAN_FILE')" 5999 &
    RAW_PID=$!
    sleep 0.5
  fi
  o=(); s=(); r=(); a=()
  for _ in $(seq "$RUNS"); do
    o+=("$(fig_ours)"); s+=("$(fig_sftp)"); r+=("$(fig_raw)")
    [ "$rtt" = 50 ] && a+=("$(fig_read_at)")
  done
  O=$(printf '%s\n' "${o[@]}" | grep . | stat3); S=$(printf '%s\n' "${s[@]}" | grep . | stat3)
  R=$(printf '%s\n' "${r[@]}" | grep . | stat3)
  printf '%-8s %-44s %-22s %-22s %8s %8s\n' "${rtt} ms" "whole file, twsftp sha256 vs sftp default" "$O" "$S" \
    "$(ratio "$O" "$S")" "$(ratio "$O" "$R")"
  printf '%-8s %-44s %-22s %-22s\n' "${rtt} ms" "raw TCP on the same link" "" "$R"
  # The medians for the throughput picture (./run bench draws it).
  if [ -n "${TW_THROUGHPUT_DATA:-}" ]; then
    printf '%s twsftp %s\n%s sftp %s\n%s raw TCP %s\n' "$rtt" "${O%% *}" "$rtt" "${S%% *}" "$rtt" "${R%% *}" |
      grep -v ' n/a$' | grep -v ' $' >>"$TW_THROUGHPUT_DATA"
  fi
  if [ "$rtt" = 50 ]; then
    A=$(printf '%s\n' "${a[@]}" | grep . | stat3)
    printf '%-8s %-44s %-22s %-22s %8s\n' "${rtt} ms" "sequential 64 KiB read_at vs sftp default" "$A" "$S" "$(ratio "$A" "$S")"
  fi
done
ours_sha
echo "peak RSS of twsftp sha256 while streaming: $(awk -v k="${RSS_KIB:-0}" 'BEGIN{printf "%.1f", k/1024}') MiB"
echo "targets: whole file >= 1.0x sftp and >= 0.8x raw TCP; 64 KiB read_at at 50 ms >= 1.0x sftp; RSS < 32 MiB"
[ -s "$WORK/err.log" ] && { echo "wan_read: errors seen:"; sort "$WORK/err.log" | uniq -c | head -5; }
exit 0
