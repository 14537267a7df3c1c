#!/usr/bin/env bash
# Regenerates tests/keys/fixtures/: OpenSSH private key files made by
# ssh-keygen, their .pub files, the fingerprints `ssh-keygen -lf` prints
# (.fp), layout variants of the same key texts, SSHSIG signatures made by
# `ssh-keygen -Y sign` over a sample message, and the same kind of keys in
# the other formats ssh-keygen and OpenSSL write (PEM, PKCS#8, encrypted
# under each cipher). The output is committed so the tests are
# deterministic; run this only to replace the whole set.
#
# Usage: tools/make-key-fixtures.sh [output-dir [section...]]
# Sections: openssh (the OpenSSH-format keys, variants and signatures),
# formats (the other formats; it includes ec), ec (the ECDSA keys in PEM and
# PKCS#8). Naming sections writes only those, over the existing set, and
# removes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-tests/keys/fixtures}
shift || true
sections=${*:-openssh formats}
[[ " $sections " == *" formats "* ]] && sections="$sections ec"
mkdir -p "$out"
[ $# -eq 0 ] && rm -f "$out"/*

pass='tidewell fixture passphrase'
printf '%s' "$pass" > "$out/passphrase.txt"
want() { [[ " $sections " == *" $1 "* ]]; }

gen() {  # name, ssh-keygen key arguments..., -- , protection arguments...
  local name=$1; shift
  ssh-keygen -q "$@" -C "fixture-$name" -f "$out/$name" </dev/null
  ssh-keygen -lf "$out/$name.pub" | awk '{print $2}' > "$out/$name.fp"
}

if want openssh; then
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
fi

if want formats; then
# The other formats. ssh-keygen writes PEM RSA (-m PEM: plain, or under
# AES-128-CBC with a passphrase) and PKCS#8 (-m PKCS8: plain, or PBES2 with
# PBKDF2-HMAC-SHA-256 and AES-CBC); -Z picks the cipher of an OpenSSH file.
gen rsa2048-pem          -t rsa -b 2048 -m PEM -N ''
gen rsa2048-pem-aes128   -t rsa -b 2048 -m PEM -N "$pass"
gen rsa3072-pkcs8        -t rsa -b 3072 -m PKCS8 -N ''
gen rsa2048-pkcs8-enc    -t rsa -b 2048 -m PKCS8 -N "$pass"
gen rsa2048-aes256cbc    -t rsa -b 2048 -N "$pass" -a 4 -Z aes256-cbc
gen ed25519-aes256gcm    -t ed25519 -N "$pass" -a 4 -Z aes256-gcm@openssh.com
gen ed25519-aes256cbc    -t ed25519 -N "$pass" -a 4 -Z aes256-cbc
# Key types this client does not sign with, to be skipped.
gen ecdsa256-pem         -t ecdsa -b 256 -m PEM -N ''

# The rest through OpenSSL from the keys above, so the fingerprints stay
# those ssh-keygen printed: PEM under AES-256-CBC, PKCS#8 under
# PBKDF2-HMAC-SHA-1 with AES-128-CBC and under AES-192-CBC.
same() {  # source, name, command writing the new text to stdout
  local src=$1 name=$2; shift 2
  "$@" > "$out/$name"
  cp "$out/$src.pub" "$out/$name.pub"
  cp "$out/$src.fp" "$out/$name.fp"
}
same rsa2048-pem rsa2048-pem-aes256 openssl rsa -in "$out/rsa2048-pem" -traditional -aes256 \
  -passout "pass:$pass"
same rsa2048-pem rsa2048-pkcs8-sha1 openssl pkcs8 -topk8 -in "$out/rsa2048-pem" -v2 aes-128-cbc \
  -v2prf hmacWithSHA1 -passout "pass:$pass"
same rsa2048-pem rsa2048-pkcs8-aes192 openssl pkcs8 -topk8 -in "$out/rsa2048-pem" -v2 aes-192-cbc \
  -passout "pass:$pass"
# This ssh-keygen writes Ed25519 only in its own format: the seed is taken
# from that file and wrapped as RFC 8410 PKCS#8, plain and encrypted.
gen ed25519-src -t ed25519 -N ''
ed_pkcs8() {
  python3 - "$out/ed25519-src" <<'PY'
import base64, struct, sys
t = open(sys.argv[1]).read().split("-----")[2]
b = base64.b64decode("".join(t.split()))
def s(b, o):
    n = struct.unpack(">I", b[o:o + 4])[0]
    return b[o + 4:o + 4 + n], o + 4 + n
o = len(b"openssh-key-v1\0")
for _ in range(3): _, o = s(b, o)
o += 4
_, o = s(b, o)
priv, _ = s(b, o)
o = 8
for _ in range(2): _, o = s(priv, o)
sec, _ = s(priv, o)
der = bytes.fromhex("302e020100300506032b657004220420") + sec[:32]
body = base64.encodebytes(der).decode()
sys.stdout.write("-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n")
PY
}
same ed25519-src ed25519-pkcs8 ed_pkcs8
same ed25519-src ed25519-pkcs8-enc openssl pkcs8 -topk8 -in "$out/ed25519-pkcs8" -v2 aes-256-cbc \
  -passout "pass:$pass"
openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 > "$out/ecdsa256-pkcs8"
fi

if want ec; then
# ECDSA in SEC 1 PEM ("BEGIN EC PRIVATE KEY": plain, or under AES-128-CBC)
# and in PKCS#8 (plain, or PBES2), on each curve. The P-256 PEM and PKCS#8
# keys above are the plain ones of that curve; the OpenSSL one gets its .pub
# from ssh-keygen.
for b in 384 521; do
  gen ecdsa$b-pem        -t ecdsa -b $b -m PEM -N ''
  gen ecdsa$b-pkcs8      -t ecdsa -b $b -m PKCS8 -N ''
done
for b in 256 384 521; do
  gen ecdsa$b-pem-aes128 -t ecdsa -b $b -m PEM -N "$pass"
  gen ecdsa$b-pkcs8-enc  -t ecdsa -b $b -m PKCS8 -N "$pass"
done
install -m 600 "$out/ecdsa256-pkcs8" "$out/key.tmp"
ssh-keygen -y -f "$out/key.tmp" > "$out/ecdsa256-pkcs8.pub"
rm -f "$out/key.tmp"
ssh-keygen -lf "$out/ecdsa256-pkcs8.pub" | awk '{print $2}' > "$out/ecdsa256-pkcs8.fp"
# The P-256 PEM key as OpenSSL also writes it: its public point compressed,
# and after an EC PARAMETERS block.
ec_same() {  # name, openssl ec arguments...
  local name=$1; shift
  openssl ec -in "$out/ecdsa256-pem" "$@" 2>/dev/null > "$out/$name"
  cp "$out/ecdsa256-pem.pub" "$out/$name.pub"
  cp "$out/ecdsa256-pem.fp" "$out/$name.fp"
}
ec_same ecdsa256-pem-compressed -conv_form compressed
ec_same ecdsa256-pem-params -param_out
cat "$out/ecdsa256-pem" >> "$out/ecdsa256-pem-params"
# A curve this client does not sign with, in both formats, to be skipped.
openssl ecparam -name secp256k1 -genkey -noout > "$out/ec-secp256k1-pem"
openssl pkcs8 -topk8 -nocrypt -in "$out/ec-secp256k1-pem" > "$out/ec-secp256k1-pkcs8"
fi
echo "fixtures written to $out"
