#!/usr/bin/env bash
# SFTP over SSH side by side on one local sshd and one file: our CLI
# (build/twsftp cat > /dev/null, sha256, and get to a local file) against
# OpenSSH's sftp (-R 16 -B 32768, and its defaults) and curl's sftp://
# (libssh2), for each protection the server is restricted to.  Every client
# runs TW_BENCH_RUNS times, the clients interleaved within each round, and the
# figures are the median with the range.  Prints MB/s, client CPU seconds
# (user+sys) per GiB (for OpenSSH the sftp and ssh processes together),
# peak RSS, the ratios ours/theirs, and sha256 and get against cat (the cost
# of the inline digest), get also against cat into a local file (get adds the
# digest and an fsync to the same local write); then connect + login + first
# listing latency per key exchange and the time to list a 50,000-entry folder.
#
# Usage: bench/bench_ssh_sftp.sh [CIPHER[+MAC] ...]: the protections to
# restrict the server to, one run each (default: chacha20-poly1305,
# aes128-gcm, aes256-gcm, aes128-ctr+hmac-sha2-256, aes256-ctr+hmac-sha2-256
# and aes256-ctr+hmac-sha2-256-etm).  Naming protections skips the latency
# and listing parts.
#
# Needs root (the private sshd runs as root on 127.0.0.1) and a built
# build/twsftp.  Environment: TW_BENCH_MIB (file size, default 1024),
# TW_BENCH_RUNS (rounds per protection, default 3), TW_BENCH_BUILD (build
# folder, default build), TW_BENCH_ONLY (run only the protections whose name
# contains this text, and skip the latency and listing parts).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${TW_BENCH_BUILD:-build}
TWSFTP=$ROOT/$BUILD/twsftp
MIB=${TW_BENCH_MIB:-1024}
SSHD=/usr/sbin/sshd
TIME=/usr/bin/time

if [ "$(id -u)" -ne 0 ]; then echo "bench_ssh_sftp: skipped (needs root to run its sshd)"; exit 0; fi
for t in "$TWSFTP" "$SSHD" "$TIME" /usr/bin/sftp /usr/bin/ssh-keygen; do
  [ -x "$t" ] || { echo "bench_ssh_sftp: skipped ($t missing)"; exit 0; }
done
HAVE_CURL=0
curl -V 2>/dev/null | grep -q '^Protocols:.*sftp' && HAVE_CURL=1

WORK=$(mktemp -d /tmp/tw-bench-ssh-XXXXXX)
SSHD_PID=
cleanup() {
  [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null && wait "$SSHD_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$WORK/id_ed25519" >/dev/null

cat "$WORK/id_ed25519.pub" >"$WORK/authorized_keys"
chmod 600 "$WORK"/id_* "$WORK/hostkey"
echo "bench_ssh_sftp: making a $MIB MiB random file and a 50,000-entry folder"
head -c $((MIB * 1048576)) /dev/urandom >"$WORK/big.bin"
echo tiny >"$WORK/tiny.txt"
mkdir "$WORK/many"
(cd "$WORK/many" && seq -f 'f%05g' 0 49999 | xargs touch)
BIG=$WORK/big.bin
BYTES=$((MIB * 1048576))

port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }

# start_sshd EXTRA_CONFIG_LINES...: one server restricted as asked.
start_sshd() {
  stop_sshd
  local port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    port_free "$port" && break
  done
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $WORK/hostkey"
    echo "PidFile none"
    echo "StrictModes no"
    echo "UsePAM no"
    echo "PermitRootLogin yes"
    echo "AuthorizedKeysFile $WORK/authorized_keys"
    echo "Subsystem sftp internal-sftp"
    echo "LogLevel ERROR"
    for l in "$@"; do echo "$l"; done
  } >"$WORK/sshd_config"
  "$SSHD" -D -e -f "$WORK/sshd_config" 2>>"$WORK/sshd.log" &
  SSHD_PID=$!
  PORT=$port
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench_ssh_sftp: sshd did not start"; cat "$WORK/sshd.log"; return 1
}
stop_sshd() {
  if [ -n "$SSHD_PID" ]; then kill "$SSHD_PID" 2>/dev/null; wait "$SSHD_PID" 2>/dev/null; SSHD_PID=; fi
}

# The server's key pinned by its fingerprint: the CLI refuses unknown hosts.
HOST_FP=$(ssh-keygen -lf "$WORK/hostkey.pub" | awk '{print $2}')
write_settings() {
  printf '{"HostName":"127.0.0.1","ServerPort":%d,"UserName":"root","PrivateKeyFile":"%s","TimeoutMs":60000,"HostFingerprint":"%s"}\n' \
    "$PORT" "$WORK/id_ed25519" "$HOST_FP" >"$WORK/settings.json"
}

SSH_OPTS=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
          -o BatchMode=yes -i "$WORK/id_ed25519")

# measure CMDLINE: runs it once under time (the shell execs the command, so
# only its own processes are counted); sets WALL, CPU (user+sys), RSS (KiB), OK.
measure() {
  if "$TIME" -f '%e %U %S %M' -o "$WORK/time.out" bash -c "exec $1" >/dev/null 2>"$WORK/err.out"; then OK=1; else OK=0; fi
  read -r WALL U S RSS <"$WORK/time.out" || true
  [ "$OK" = 1 ] || { WALL=; U=0; S=0; RSS=0; }
  CPU=$(awk -v u="$U" -v s="$S" 'BEGIN{printf "%.3f", u+s}')
}
mbps() { [ -n "$1" ] && awk -v w="$1" -v b="$BYTES" 'BEGIN{ if (w>0) printf "%.1f", b/1048576/w; else print "inf"}' || echo n/a; }
cpu_gib() { [ -n "$2" ] && awk -v c="$1" -v b="$BYTES" 'BEGIN{printf "%.2f", c*1073741824/b}' || echo n/a; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a=="n/a" || b=="n/a" || b==0) print "n/a"; else printf "%.2f", a/b }'; }

ours_cat() { echo "$TWSFTP --settings $WORK/settings.json cat $BIG"; }
ours_sha() { echo "$TWSFTP --settings $WORK/settings.json sha256 $BIG"; }
ours_catf() { echo "$TWSFTP --settings $WORK/settings.json cat $BIG >$WORK/got.bin"; }
ours_dl() { echo "$TWSFTP --settings $WORK/settings.json get --force $BIG $WORK/got.bin"; }
sftp_get() { echo "get $BIG /dev/null" >"$WORK/batch"; echo "/usr/bin/sftp -q ${SSH_OPTS[*]} -P $PORT $* -b $WORK/batch root@127.0.0.1"; }
curl_get() { echo "curl -s -S -k --key $WORK/id_ed25519 --pubkey $WORK/id_ed25519.pub -u root: -o /dev/null sftp://127.0.0.1:$PORT$1"; }

RUNS=${TW_BENCH_RUNS:-3}
if [ $# -gt 0 ]; then
  PROTS=("$@")
else
  PROTS=("chacha20-poly1305@openssh.com" "aes128-gcm@openssh.com" "aes256-gcm@openssh.com"
         "aes128-ctr+hmac-sha2-256" "aes256-ctr+hmac-sha2-256" "aes256-ctr+hmac-sha2-256-etm@openssh.com")
fi

# stats FILE: "median min max" of the numbers in FILE, one a line ("n/a" when
# none; runs that failed leave no line).
stats() { sort -n "$1" | awk '{a[NR]=$1} END{ if (NR==0) print "n/a n/a n/a"; else print a[int((NR+1)/2)], a[1], a[NR]}'; }
fmt() { # median min max -> "median [min-max]"
  [ "$1" = n/a ] && { echo n/a; return; }
  echo "$1 [$2-$3]"
}

CLIENTS=(cat sha256 catf get sftpR16 sftp curl)
label_of() {
  case $1 in
    cat) echo "twsftp cat >/dev/null" ;; sha256) echo "twsftp sha256" ;;
    catf) echo "twsftp cat >local file" ;; get) echo "twsftp get (fsync'd file)" ;;
    sftpR16) echo "sftp -R 16 -B 32768" ;; sftp) echo "sftp (defaults)" ;; curl) echo "curl sftp://" ;;
  esac
}
cmd_of() {
  case $1 in
    cat) ours_cat ;; sha256) ours_sha ;; catf) ours_catf ;; get) ours_dl ;;
    sftpR16) sftp_get -R 16 -B 32768 ;; sftp) sftp_get ;; curl) curl_get "$BIG" ;;
  esac
}

ONLY=${TW_BENCH_ONLY:-}
[ $# -gt 0 ] && ONLY=${ONLY:-named}
CURL_NOTES=()
SUMMARY=()
for pm in "${PROTS[@]}"; do
  cipher=${pm%%+*}; mac=; [[ "$pm" == *+* ]] && mac=${pm#*+}
  [ -n "${TW_BENCH_ONLY:-}" ] && [[ "$pm" != *"$TW_BENCH_ONLY"* ]] && continue
  extra=("Ciphers $cipher")
  [ -n "$mac" ] && extra+=("MACs $mac")
  start_sshd "${extra[@]}" || continue
  write_settings
  rm -f "$WORK"/r.*
  for ((run = 1; run <= RUNS; run++)); do
    for c in "${CLIENTS[@]}"; do
      [ "$c" = curl ] && [ "$HAVE_CURL" != 1 ] && continue
      measure "$(cmd_of "$c")"
      rm -f "$WORK/got.bin"
      if [ "$OK" = 1 ]; then
        echo "$(mbps "$WALL")" >>"$WORK/r.$c.mbps"
        echo "$(cpu_gib "$CPU" "$WALL")" >>"$WORK/r.$c.cpu"
        echo "$WALL" >>"$WORK/r.$c.wall"
        echo "$RSS" >>"$WORK/r.$c.rss"
      elif [ "$c" = curl ]; then
        # Say why curl has no figure (usually its libssh2 cannot speak this protection).
        [ "$run" = 1 ] && CURL_NOTES+=("$pm: $(head -n 1 "$WORK/err.out" | cut -c1-120)")
      else
        echo "  $c failed: $(head -c 300 "$WORK/err.out")"
      fi
    done
  done
  echo
  printf '%-28s %-24s %-24s %8s   (%s, %d MiB, %d runs: median [range])\n' "$pm" "MB/s" "CPU s/GiB" "RSS MiB" \
    "client" "$MIB" "$RUNS"
  for c in "${CLIENTS[@]}"; do
    [ -s "$WORK/r.$c.wall" ] || touch "$WORK/r.$c.mbps" "$WORK/r.$c.cpu" "$WORK/r.$c.wall" "$WORK/r.$c.rss"
    read -r m1 m2 m3 <<<"$(stats "$WORK/r.$c.mbps")"
    read -r c1 c2 c3 <<<"$(stats "$WORK/r.$c.cpu")"
    read -r w1 _ _ <<<"$(stats "$WORK/r.$c.wall")"
    read -r k1 _ _ <<<"$(stats "$WORK/r.$c.rss")"
    eval "M_$c=$m1; C_$c=$c1; W_$c=$w1"
    printf '  %-26s %-24s %-24s %8s\n' "$(label_of "$c")" "$(fmt "$m1" "$m2" "$m3")" "$(fmt "$c1" "$c2" "$c3")" \
      "$(awk -v k="$k1" 'BEGIN{ if (k=="n/a") print k; else printf "%.1f", k/1024}')"
  done
  line=$(printf '%-44s speed sha256/sftp %5s cat/sftp %5s cat/R16 %5s | CPU sha256/OpenSSH %5s cat/OpenSSH %5s | sha256/cat time %5s get/cat %5s get/(cat>file) %5s' \
    "$pm" "$(ratio "$M_sha256" "$M_sftp")" "$(ratio "$M_cat" "$M_sftp")" "$(ratio "$M_cat" "$M_sftpR16")" \
    "$(ratio "$C_sha256" "$C_sftp")" "$(ratio "$C_cat" "$C_sftp")" \
    "$(ratio "$W_sha256" "$W_cat")" "$(ratio "$W_get" "$W_cat")" "$(ratio "$W_get" "$W_catf")")
  echo "  ratios (medians): $line" | sed "s/$pm *//"
  # The first protection's medians, at no added round trip, for the
  # throughput picture when the WAN rig has none (./run bench).
  if [ -n "${TW_THROUGHPUT_DATA:-}" ] && [ "$pm" = "${PROTS[0]}" ]; then
    printf '0 twsftp %s\n0 sftp %s\n' "$M_sha256" "$M_sftp" >>"$TW_THROUGHPUT_DATA"
  fi
  SUMMARY+=("$line")
done

for n in "${CURL_NOTES[@]}"; do echo "  curl n/a, $n"; done
echo
echo "summary, ratios of medians (OpenSSH's CPU: sftp defaults, sftp + its ssh child):"
for l in "${SUMMARY[@]}"; do echo "  $l"; done

[ -n "$ONLY" ] && exit 0

# Latency: connect + login + first listing, median of 5, per key exchange.
median() { sort -n | awk '{a[NR]=$1} END{ if (NR==0) print "n/a"; else print a[int((NR+1)/2)] }'; }
ours_ls() { echo "$TWSFTP --known-hosts $WORK/known_hosts --accept-new --settings $WORK/settings.json ls $1"; }
echo
printf '%-40s %12s %12s %8s\n' "connect+login+first listing (s, median 5)" "ours" "curl tiny" "o/curl"
for kex in curve25519-sha256 diffie-hellman-group14-sha256 diffie-hellman-group16-sha512; do
  start_sshd "KexAlgorithms $kex" || continue
  write_settings
  o=$(for _ in 1 2 3 4 5; do measure "$(ours_ls "$WORK")"; echo "${WALL:-999}"; done | median)
  c=n/a
  if [ "$HAVE_CURL" = 1 ]; then
    c=$(for _ in 1 2 3 4 5; do measure "$(curl_get "$WORK/tiny.txt")"; echo "${WALL:-999}"; done | median)
  fi
  printf '%-40s %12s %12s %8s\n' "$kex" "$o" "$c" "$(ratio "$o" "$c")"
done

# Listing a 50,000-entry folder.
start_sshd && write_settings
measure "$(ours_ls "$WORK/many")"; o=$WALL
echo "ls -1 $WORK/many" >"$WORK/batch"
measure "/usr/bin/sftp -q ${SSH_OPTS[*]} -P $PORT -b $WORK/batch root@127.0.0.1"; s=$WALL
echo
printf '%-40s %12s %12s %8s\n' "list 50,000 entries (s)" "ours ${o:-n/a}" "sftp ${s:-n/a}" "$(ratio "${o:-n/a}" "${s:-n/a}")"
echo
echo "targets: MB/s >= 1.0x sftp and CPU/GiB <= 0.8x OpenSSH (chacha20-poly1305, aes128-gcm, aes256-ctr+hmac-sha2-256);"
echo "         sha256 and get at most 1.1x the time of cat; MB/s >= 1.3x curl;"
echo "         connect+login+list <= 0.75x curl tiny; 50,000 listing <= 0.5x sftp; RSS <= 32 MiB"
