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
# TW_WAN_SUITE picks what is measured ("base" by default, several may be
# given): "base" the above; "loss" `twsftp cat` and `get` vs `sftp` at RTT
# 50 ms with 0.5 % and 2 % loss both ways and on the data direction only
# (on a 64 MiB file); "cap" the same at a 10 MB/s cap, with the ping during
# each read; "patterns" at 50 ms: 200 files of 100 KiB through the library
# (ms and round trips a file), the first byte of `twsftp cat` against the
# library's, the preview pattern's bytes asked / read, and at 200 ms a paced
# 4 MB/s stream's largest lag behind its schedule (with TW_WAN_CC=cubic, say,
# the small files and the paced stream also through a relay whose socket
# towards the client sends with that congestion control).
# The loopback comparison (chacha20-poly1305, 1 GiB, CPU per GiB) is
# bench_ssh_sftp.sh's.
#
# Needs root, vde2 (vde_switch, wirefilter), iputils-ping, python3 (for the
# raw TCP figure) and a built build/twsftp and build/bench/bench_read_at;
# skipped with a message otherwise. Holds /tmp/wan.lock for its whole run
# (/tmp/wan-rig.lock, the rig's one lock) so nobody changes the delay
# under it. Environment: TW_WAN_RUNS (3),
# TW_WAN_RTTS ("20 50"; "current" measures at the delay the rig has now,
# without changing it), TW_BENCH_BUILD (build), WAN_RIG (the rig script).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${TW_BENCH_BUILD:-build}
RIG=${WAN_RIG:-$ROOT/../shared/tools/wan.sh}
RUNS=${TW_WAN_RUNS:-3}
RTTS=${TW_WAN_RTTS:-20 50}
SUITE=${TW_WAN_SUITE:-base}
TWSFTP=$ROOT/$BUILD/twsftp
READ_AT=$ROOT/$BUILD/bench/bench_read_at
PATTERNS=$ROOT/$BUILD/bench/bench_read_patterns

skip() { echo "wan_read: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for the network namespaces"
for t in vde_switch wirefilter ping sftp flock; do command -v "$t" >/dev/null || skip "$t missing"; done
[ -f "$RIG" ] || skip "rig $RIG missing"
[ -x "$TWSFTP" ] && [ -x "$READ_AT" ] || skip "build $BUILD/twsftp and $BUILD/bench/bench_read_at first"
HAVE_PY=0
command -v python3 >/dev/null && HAVE_PY=1

if [ -z "${TW_WAN_LOCKED:-}" ]; then
  # -o: the rig's daemons started below must not inherit (and keep) the lock.
  TW_WAN_LOCKED=1 exec flock -o /tmp/wan-rig.lock bash "$0" "$@"
fi

WORK=$(mktemp -d /tmp/tw-wan-read-XXXXXX)
WAS_UP=0
bash "$RIG" status >/dev/null 2>&1 && WAS_UP=1
RAW_PID=
RELAY_PID=
cleanup() {
  [ -n "$RAW_PID" ] && kill "$RAW_PID" 2>/dev/null
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null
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
        try:
            with open(sys.argv[2], 'rb') as f: c.sendfile(f)
        except OSError:  # a paced client hangs up early
            pass
        c.close()
elif sys.argv[1] == 'paced':
    # The paced player of bench_read_patterns on a bare TCP stream: playback
    # starts when the first 64 KiB are in; the largest lag behind schedule.
    c = socket.create_connection((sys.argv[2], int(sys.argv[3])))
    rate = float(sys.argv[4]) * 1e6; secs = float(sys.argv[5]); n = 0; t0 = None; worst = 0.0
    while True:
        b = c.recv(1 << 16)
        if not b: break
        n += len(b); now = time.monotonic()
        if t0 is None:
            if n >= 65536: t0 = now; n0 = n
            continue
        worst = max(worst, (now - t0) - (n - n0) / rate)
        if now - t0 > secs: break
    print("%.3f" % worst)
else:
    t = time.monotonic(); c = socket.create_connection((sys.argv[2], int(sys.argv[3]))); n = 0
    while True:
        b = c.recv(1 << 20)
        if not b: break
        n += len(b)
    print("%.1f" % (n / (time.monotonic() - t) / 1e6))
EOF

# A relay in the server namespace in front of sshd whose socket towards the
# client sends with the congestion control named (TW_WAN_CC), to tell what
# the server's own (this machine's default) does to a figure.
cat >"$WORK/relay.py" <<'EOF'
import socket, sys, threading
CC = getattr(socket, 'TCP_CONGESTION', 13)
lst = socket.socket(); lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lst.setsockopt(socket.IPPROTO_TCP, CC, sys.argv[3].encode())
lst.bind((sys.argv[1], int(sys.argv[2]))); lst.listen(8)
def pump(a, b):
    try:
        while True:
            d = a.recv(1 << 20)
            if not d: break
            b.sendall(d)
    except OSError: pass
    for x in (a, b):
        try: x.shutdown(socket.SHUT_RDWR)
        except OSError: pass
while True:
    c, _ = lst.accept()
    c.setsockopt(socket.IPPROTO_TCP, CC, sys.argv[3].encode()); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    u = socket.create_connection((sys.argv[1], 22)); u.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for a, b in ((c, u), (u, c)): threading.Thread(target=pump, args=(a, b), daemon=True).start()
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

has() { case " $SUITE " in *" $1 "*) return 0;; esac; return 1; }

# ---- loss, caps and access patterns ------------------------------------------
# The rig brought up at `rtt` with wirefilter options `extra`.
rig_up() { WAN_FILTER_EXTRA="$2" bash "$RIG" up "$1" >"$WORK/up.log" 2>&1 || { echo "wan_read: rig up $1 $2 failed"; cat "$WORK/up.log"; exit 0; }; }
settings_once() {
  [ -s "$WORK/cli.json" ] && return
  in_wan "printf '{\"HostName\":\"%s\",\"ServerPort\":%s,\"UserName\":\"%s\",\"PrivateKeyFile\":\"%s\",\"TimeoutMs\":60000}\n' \$WAN_SERVER \$WAN_PORT \$WAN_USER \$WAN_KEY >$WORK/cli.json
          printf '{\"HostName\":\"%s\",\"ServerPort\":%s,\"UserName\":\"%s\",\"PrivateKey\":\"%s\",\"TimeoutMs\":60000}\n' \$WAN_SERVER \$WAN_PORT \$WAN_USER \"\$(awk '{printf \"%s\\\\n\", \$0}' \$WAN_KEY)\" >$WORK/lib.json
          echo \$WAN_FILE >$WORK/wanfile"
  DATA=$(dirname "$(cat "$WORK/wanfile")")
  # A 64 MiB file for the lossy runs, 200 files of 100 KiB, 50 names of the big file.
  [ -s "$DATA/mid.bin" ] || head -c $((64 << 20)) "$(cat "$WORK/wanfile")" >"$DATA/mid.bin"
  mkdir -p "$DATA/small"
  for i in $(seq 0 199); do [ -s "$DATA/small/f$i" ] || head -c 102400 /dev/urandom >"$DATA/small/f$i"; done
  for i in $(seq 0 49); do [ -e "$DATA/prev.$i" ] || ln "$(cat "$WORK/wanfile")" "$DATA/prev.$i"; done
  chmod -R a+rX "$DATA"
}
mid_mbps() { awk -v s="$1" 'BEGIN{ if (s>0) printf "%.1f", 67108864/s/1e6 }'; }
fig_cat() { mid_mbps "$(timed "$TWSFTP --known-hosts \$WAN_KNOWN_HOSTS --settings $WORK/cli.json cat $DATA/mid.bin")"; }
fig_get() { mid_mbps "$(timed "$TWSFTP --known-hosts \$WAN_KNOWN_HOSTS --settings $WORK/cli.json get --force $DATA/mid.bin $WORK/got.bin 2>/dev/null")"; }
fig_sftp_mid() { echo "get $DATA/mid.bin /dev/null" >"$WORK/batch.mid"; mid_mbps "$(timed "sftp \$WAN_SSH_OPTS -q -b $WORK/batch.mid \$WAN_USER@\$WAN_SERVER")"; }
# The median ping RTT (ms) while CMD runs: over the whole command, and over
# its transfer alone (the samples from 1.5 s after its start, past the
# login, which loads no link, to 0.5 s before its end): "whole/transfer".
ping_during() {
  in_wan "ping -D -i 0.2 \$WAN_SERVER >$WORK/ping.out 2>&1 & p=\$!; date +%s.%N >$WORK/ping.t0; ( $1 ) >/dev/null 2>&1; date +%s.%N >$WORK/ping.t1; kill -INT \$p; wait \$p 2>/dev/null; true"
  awk -v a="$(cat "$WORK/ping.t0")" -v b="$(cat "$WORK/ping.t1")" '
    function med(v, n,   i, j, t) { for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j+1] = v[j]; v[j+1] = t }
                                    return n ? v[int((n + 1) / 2)] : "n/a" }
    /time=/ { ts = substr($1, 2, length($1) - 2) + 0; ms = $0; sub(/.*time=/, "", ms); sub(/ ms.*/, "", ms)
              if (ts >= a && ts <= b) w[++nw] = ms + 0; if (ts >= a + 1.5 && ts <= b - 0.5) x[++nx] = ms + 0 }
    END { printf "%s/%s\n", med(w, nw), med(x, nx) }' "$WORK/ping.out"
}
lossy_case() {  # label extra
  rig_up 50 "$2"; settings_once
  local c=() g=() f=() i
  for i in $(seq "$RUNS"); do c+=("$(fig_cat)"); g+=("$(fig_get)"); f+=("$(fig_sftp_mid)"); done
  local C G F; C=$(printf '%s\n' "${c[@]}" | grep . | stat3); G=$(printf '%s\n' "${g[@]}" | grep . | stat3)
  F=$(printf '%s\n' "${f[@]}" | grep . | stat3)
  printf '%-8s %-44s %-22s %-22s %8s\n' "50 ms" "$1: twsftp cat vs sftp" "$C" "$F" "$(ratio "$C" "$F")"
  printf '%-8s %-44s %-22s %-22s %8s\n' "50 ms" "$1: twsftp get vs sftp" "$G" "$F" "$(ratio "$G" "$F")"
  local run; for run in "${c[@]}"; do awk -v a="$run" -v b="$(med "$F")" 'BEGIN{ if (b>0 && a/b < 1.0) print "  (a cat run below sftp: " a " MB/s)" }'; done
}
if has loss || has cap; then
  printf '%-8s %-44s %-22s %-22s %8s\n' "RTT" "case (64 MiB file, MB/s)" "ours" "sftp" "o/ref"
fi
if has loss; then
  for x in "0.5 % both ways:-l 0.5" "2 % both ways:-l 2" "0.5 % data direction:-l RL0.5" "2 % data direction:-l RL2"; do
    lossy_case "${x%%:*} loss" "${x#*:}"
  done
fi
if has cap; then
  lossy_case "10 MB/s cap" "-b 10000000"
  pc=(); ps=()
  for _ in $(seq "$RUNS"); do
    pc+=("$(ping_during "$TWSFTP --known-hosts \$WAN_KNOWN_HOSTS --settings $WORK/cli.json cat $DATA/mid.bin")")
    ps+=("$(ping_during "sftp \$WAN_SSH_OPTS -q -b $WORK/batch.mid \$WAN_USER@\$WAN_SERVER")")
  done
  printf '%-8s %-44s %-22s %-22s\n' "50 ms" "10 MB/s cap: ping, whole command (ms)" "$(printf '%s\n' "${pc[@]%/*}" | grep . | stat3)" \
    "$(printf '%s\n' "${ps[@]%/*}" | grep . | stat3)"
  printf '%-8s %-44s %-22s %-22s\n' "50 ms" "10 MB/s cap: ping during the transfer (ms)" "$(printf '%s\n' "${pc[@]#*/}" | grep . | stat3)" \
    "$(printf '%s\n' "${ps[@]#*/}" | grep . | stat3)"
fi
if has patterns; then
  [ -x "$PATTERNS" ] || skip "build $BUILD/bench/bench_read_patterns first"
  rig_up 50 ""; settings_once
  sm=(); fc=(); fl=(); pv=()
  # Seconds from the process start to the first byte on stdout.
  first_byte() { in_wan "python3 -c 'import sys,time,subprocess; t=time.monotonic(); p=subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE); p.stdout.read(1); print(\"%.3f\" % (time.monotonic()-t)); p.kill()' $1"; }
  for _ in $(seq "$RUNS"); do
    sm+=("$(in_wan "$PATTERNS $WORK/lib.json small $DATA/small 200" | awk '{print $6}')")
    fc+=("$(first_byte "$TWSFTP --known-hosts \$WAN_KNOWN_HOSTS --settings $WORK/cli.json cat $DATA/mid.bin")")
    fl+=("$(first_byte "$PATTERNS $WORK/lib.json first $DATA/mid.bin")")
    pv+=("$(in_wan "$PATTERNS $WORK/lib.json previews $DATA/prev 50" | awk '{print $1}')")
  done
  SM=$(printf '%s\n' "${sm[@]}" | grep . | stat3)
  printf '%-8s %-44s %-22s %s\n' "50 ms" "200 files of 100 KiB, library: ms a file" "$SM" \
    "$(awk -v m="$(med "$SM")" 'BEGIN{ if (m>0) printf "%.2f round trips a file", m/50 }')"
  if [ -n "${TW_WAN_CC:-}" ] && [ "$HAVE_PY" = 1 ]; then
    ip netns exec wan-s python3 "$WORK/relay.py" "$(in_wan 'echo $WAN_SERVER')" 2222 "$TW_WAN_CC" &
    RELAY_PID=$!
    sleep 0.5
    sed 's/"ServerPort":[0-9]*/"ServerPort":2222/' "$WORK/lib.json" >"$WORK/relay.json"
    sr=()
    for _ in $(seq "$RUNS"); do sr+=("$(in_wan "$PATTERNS $WORK/relay.json small $DATA/small 200" | awk '{print $6}')"); done
    SR=$(printf '%s\n' "${sr[@]}" | grep . | stat3)
    printf '%-8s %-44s %-22s %s\n' "50 ms" "the same, server socket sending with $TW_WAN_CC" "$SR" \
      "$(awk -v m="$(med "$SR")" 'BEGIN{ if (m>0) printf "%.2f round trips a file", m/50 }')"
  fi
  printf '%-8s %-44s %-22s %-22s\n' "50 ms" "first byte (s): twsftp cat vs library" "$(printf '%s\n' "${fc[@]}" | grep . | stat3)" \
    "$(printf '%s\n' "${fl[@]}" | grep . | stat3)"
  printf '%-8s %-44s %-22s\n' "50 ms" "previews, 1 MiB of 50 files: asked / read" "$(printf '%s\n' "${pv[@]}" | grep . | stat3)"
  rig_up 200 ""
  pa=()
  for _ in $(seq "$RUNS"); do pa+=("$(in_wan "$PATTERNS $WORK/lib.json paced $DATA/mid.bin 4 8" | awk '{print $1}')"); done
  printf '%-8s %-44s %-22s\n' "200 ms" "paced 4 MB/s stream: largest lag (s)" "$(printf '%s\n' "${pa[@]}" | grep . | stat3)"
  if [ -n "$RELAY_PID" ]; then
    pr=()
    for _ in $(seq "$RUNS"); do pr+=("$(in_wan "$PATTERNS $WORK/relay.json paced $DATA/mid.bin 4 8" | awk '{print $1}')"); done
    printf '%-8s %-44s %-22s\n' "200 ms" "the same, server socket sending with $TW_WAN_CC" "$(printf '%s\n' "${pr[@]}" | grep . | stat3)"
    kill "$RELAY_PID" 2>/dev/null; RELAY_PID=
  fi
  if [ "$HAVE_PY" = 1 ]; then
    # The same schedule on a bare TCP connection made for it: what the link's
    # slow start leaves to any client of a fresh connection.
    ip netns exec wan-s python3 "$WORK/raw.py" serve "$(cat "$WORK/wanfile")" 5999 &
    RAW_PID=$!
    sleep 0.5
    pr=()
    for _ in $(seq "$RUNS"); do pr+=("$(in_wan "python3 $WORK/raw.py paced \$WAN_SERVER 5999 4 8")"); done
    kill "$RAW_PID" 2>/dev/null; RAW_PID=
    printf '%-8s %-44s %-22s\n' "200 ms" "the same schedule on raw TCP: largest lag (s)" "$(printf '%s\n' "${pr[@]}" | grep . | stat3)"
  fi
fi
has base || exit 0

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
