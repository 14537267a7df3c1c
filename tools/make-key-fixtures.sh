#!/usr/bin/env bash
# Regenerates tests/keys/fixtures/: OpenSSH private key files made by
# ssh-keygen, their .pub files, the fingerprints `ssh-keygen -lf` prints
# (.fp), layout variants of the same key texts, and SSHSIG signatures made by
# `ssh-keygen -Y sign` over a sample message. The output is committed so the
# tests are deterministic; run this only to replace the whole set.
#
# Usage: tools/make-key-fixtures.sh [output-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-tests/keys/fixtures}
mkdir -p "$out"
rm -f "$out"/*

pass='tidewell fixture passphrase'
printf '%s' "$pass" > "$out/passphrase.txt"

gen() {  # name, ssh-keygen key arguments..., -- , protection arguments...
  local name=$1; shift
  ssh-keygen -q "$@" -C "fixture-$name" -f "$out/$name" </dev/null
  ssh-keygen -lf "$out/$name.pub" | awk '{print $2}' > "$out/$name.fp"
}

gen ed25519        -t ed25519 -N ''
gen ed25519-enc16  -t ed25519 -N "$pass" -a 16
gen rsa2048        -t rsa -b 2048 -N ''
gen rsa2048-enc4   -t rsa -b 2048 -N "$pass" -a 4
gen rsa3072        -t rsa -b 3072 -N ''
gen rsa3072-enc16  -t rsa -b 3072 -N "$pass" -a 16
gen rsa4096        -t rsa -b 4096 -N ''
gen rsa4096-enc64  -t rsa -b 4096 -N "$pass" -a 64
gen rsa8192        -t rsa -b 8192 -N ''
gen rsa8192-enc4   -t rsa -b 8192 -N "$pass" -a 4
gen rsa1024        -t rsa -b 1024 -N ''
gen ecdsa256       -t ecdsa -b 256 -N ''
gen ecdsa256-enc16 -t ecdsa -b 256 -N "$pass" -a 16
gen ecdsa384       -t ecdsa -b 384 -N ''
gen ecdsa384-enc4  -t ecdsa -b 384 -N "$pass" -a 4
gen ecdsa521       -t ecdsa -b 521 -N ''
gen ecdsa521-enc8  -t ecdsa -b 521 -N "$pass" -a 8

# Layout variants of the same keys: the loader must read each one and give
# the same blob and fingerprint as the original.
variant() {  # source, variant name, filter command
  local src=$1 name=$2; shift 2
  "$@" < "$out/$src" > "$out/$name"
  cp "$out/$src.pub" "$out/$name.pub"
  cp "$out/$src.fp" "$out/$name.fp"
}
variant ed25519 ed25519-crlf sed 's/$/\r/'
variant rsa2048 rsa2048-crlf sed 's/$/\r/'
# spaces inside and around the body lines
variant ed25519 ed25519-spaces awk '/^-----/ {print; next} {print "  " substr($0,1,20) " " substr($0,21) "  "}'
# the whole body on one long line
variant rsa4096 rsa4096-oneline awk '/^-----BEGIN/ {print; next} /^-----END/ {printf "\n%s\n", $0; next} {printf "%s", $0}'
# text around the armour
variant ed25519 ed25519-wrapped awk 'BEGIN {print "# user key for the media server"; print "comment: fixture"} {print} END {print "trailing text after the key"}'
variant rsa3072 rsa3072-wrapped awk 'BEGIN {printf "key follows: "} {print} END {printf "-- end of file without newline"}'

# SSHSIG signatures (PROTOCOL.sshsig) over a sample message.
printf 'The media player signs this sample message.\n' > "$out/message.txt"
sig() {  # key, signature file, extra args...
  local key=$1 name=$2; shift 2
  cp "$out/message.txt" "$out/msg.tmp"
  ssh-keygen -q -Y sign -f "$out/$key" -n tidewell-test "$@" "$out/msg.tmp" </dev/null
  mv "$out/msg.tmp.sig" "$out/$name"
  rm -f "$out/msg.tmp"
}
sig ed25519 message.ed25519.sig
sig rsa2048 message.rsa2048.sig
sig rsa3072 message.rsa3072-sha256.sig -O hashalg=sha256
sig ecdsa256 message.ecdsa256.sig
sig ecdsa384 message.ecdsa384.sig
sig ecdsa521 message.ecdsa521.sig

# Raw PKCS#1 v1.5 signatures made by OpenSSL over the same message (an
# independent signer), including a SHA-1 one that must never be accepted.
cp "$out/rsa2048" "$out/pem.tmp"
ssh-keygen -q -p -N '' -m PEM -f "$out/pem.tmp" >/dev/null
for h in sha1 sha256 sha512; do
  openssl dgst -$h -sign "$out/pem.tmp" -out "$out/message.rsa2048.$h.raw" "$out/message.txt"
done
rm -f "$out/pem.tmp"
echo "fixtures written to $out"
