#!/usr/bin/env bash
# SFTP over SSH side by side on one local sshd and one file: our CLI
# (build/twsftp cat > /dev/null) against OpenSSH's sftp (-R 16 -B 32768, and
# its defaults) and curl's sftp:// (libssh2), for each protection the server
# is restricted to.  Prints MB/s, client CPU seconds per GiB (for OpenSSH the
# sftp and ssh processes together), connect + login + first listing latency
# per key exchange, the time to list a 50,000-entry folder, peak RSS while
# streaming, and the ratios ours/theirs.
#
# Needs root (the private sshd runs as root on 127.0.0.1) and a built
# build/twsftp.  Environment: TW_BENCH_MIB (file size, default 1024),
# TW_BENCH_BUILD (build folder, default build), TW_BENCH_ONLY (run only the
# protections whose name contains this text, and skip the latency and
# listing parts; default: everything).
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

write_settings() {
  printf '{"HostName":"127.0.0.1","ServerPort":%d,"UserName":"root","PrivateKeyFile":"%s","TimeoutMs":60000}\n' \
    "$PORT" "$WORK/id_ed25519" >"$WORK/settings.json"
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

ours_get() { echo "$TWSFTP --known-hosts $WORK/known_hosts --accept-new --settings $WORK/settings.json cat $BIG"; }
sftp_get() { echo "get $BIG /dev/null" >"$WORK/batch"; echo "/usr/bin/sftp -q ${SSH_OPTS[*]} -P $PORT $* -b $WORK/batch root@127.0.0.1"; }
curl_get() { echo "curl -s -S -k --key $WORK/id_ed25519 --pubkey $WORK/id_ed25519.pub -u root: -o /dev/null sftp://127.0.0.1:$PORT$1"; }

PROTS=("chacha20-poly1305@openssh.com|" "aes128-gcm@openssh.com|" "aes256-gcm@openssh.com|"
       "aes128-ctr|hmac-sha2-256" "aes256-ctr|hmac-sha2-256-etm@openssh.com")

echo
printf '%-44s %9s %9s %9s %9s | %7s %7s %7s | %6s %6s %6s | %s\n' "protection (file ${MIB} MiB)" \
  "ours MB/s" "sftpR16" "sftp" "curl" "o/R16" "o/sftp" "o/curl" "cpu/G" "cpuR16" "o/R16" "ours RSS"
ONLY=${TW_BENCH_ONLY:-}
CURL_NOTES=()
for pm in "${PROTS[@]}"; do
  cipher=${pm%%|*}; mac=${pm#*|}
  [ -n "$ONLY" ] && [[ "$pm" != *"$ONLY"* ]] && continue
  extra=("Ciphers $cipher")
  [ -n "$mac" ] && extra+=("MACs $mac")
  start_sshd "${extra[@]}" || continue
  write_settings
  measure "$(ours_get)"; o_w=$WALL; o_c=$CPU; o_rss=$RSS; o_ok=$OK
  [ "$o_ok" = 1 ] || echo "  ours failed: $(head -c 300 "$WORK/err.out")"
  measure "$(sftp_get -R 16 -B 32768)"; r_w=$WALL; r_c=$CPU
  measure "$(sftp_get)"; d_w=$WALL
  c_w=
  if [ "$HAVE_CURL" = 1 ]; then
    measure "$(curl_get "$BIG")"; c_w=$WALL
    # Say why curl has no figure (usually its libssh2 cannot speak this protection).
    [ "$OK" = 1 ] || CURL_NOTES+=("$cipher${mac:++$mac}: $(head -n 1 "$WORK/err.out" | cut -c1-120)")
  fi
  o_m=$(mbps "$o_w"); r_m=$(mbps "$r_w"); d_m=$(mbps "$d_w"); c_m=$(mbps "$c_w")
  o_g=$(cpu_gib "$o_c" "$o_w"); r_g=$(cpu_gib "$r_c" "$r_w")
  label=$cipher; [ -n "$mac" ] && label="$cipher+${mac%%@*}"
  printf '%-44s %9s %9s %9s %9s | %7s %7s %7s | %6s %6s %6s | %s MiB\n' "$label" \
    "$o_m" "$r_m" "$d_m" "$c_m" "$(ratio "$o_m" "$r_m")" "$(ratio "$o_m" "$d_m")" "$(ratio "$o_m" "$c_m")" \
    "$o_g" "$r_g" "$(ratio "$o_g" "$r_g")" "$(awk -v k="$o_rss" 'BEGIN{printf "%.1f", k/1024}')"
done

for n in "${CURL_NOTES[@]}"; do echo "  curl n/a, $n"; done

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
echo "targets: MB/s >= 1.0x sftp -R16 (chacha) and >= 1.3x curl; CPU/GiB <= 0.8x OpenSSH (chacha);"
echo "         connect+login+list <= 0.75x curl tiny; 50,000 listing <= 0.5x sftp; RSS <= 32 MiB"
