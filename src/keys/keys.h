// Keys and signatures of the SSH transport client: OpenSSH private key files,
// bcrypt_pbkdf, public-key and signature blobs, fingerprints, signing and
// verification. Key types: "ssh-ed25519" (RFC 8709), "ssh-rsa" used only
// with "rsa-sha2-256" / "rsa-sha2-512" (RFC 8332), and
// "ecdsa-sha2-nistp256" / "-nistp384" / "-nistp521" (RFC 5656); SHA-1 RSA
// signatures are never produced and never accepted.
//
// All functions are reentrant and keep no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "wire/buf.h"

// Largest public-key blob a hostkey holds.
inline constexpr size_t HOSTKEY_BLOB_MAX = 1100;
// Largest decoded OpenSSH private key file.
inline constexpr size_t KEYFILE_MAX = 16384;

// hostkey types.
inline constexpr int HOSTKEY_ED25519 = 1;
inline constexpr int HOSTKEY_RSA = 2;
inline constexpr int HOSTKEY_ECDSA = 3;
// Ed25519 key sizes (RFC 8032): the public key, and the secret key as libsodium
// keeps it (seed || public key).
inline constexpr size_t ED25519_PUB_LEN = 32;
inline constexpr size_t ED25519_SEC_LEN = 64;
// ECDSA sizes for the largest curve (P-521): the private scalar and the
// uncompressed public point (SEC 1 section 2.3.3).
inline constexpr size_t ECDSA_PRIV_MAX = 66;
inline constexpr size_t ECDSA_PUB_MAX = 1 + 2 * ECDSA_PRIV_MAX;

// One loaded key. A zeroed record is empty; the RSA strings are heap blocks
// owned by the record and released only by key_free.
struct hostkey {
  int type;                         // 0 empty, 1 Ed25519, 2 RSA, 3 ECDSA
  uint8_t ed_pub[ED25519_PUB_LEN];  // Ed25519 public key
  uint8_t ed_sec[ED25519_SEC_LEN];  // Ed25519 secret key: seed || public key
  uint8_t *rsa_n;                   // RSA modulus, big-endian, no leading zeros
  uint8_t *rsa_e;                   // RSA public exponent, same form
  uint8_t *rsa_d;                   // RSA private exponent, same form
  uint8_t *rsa_p, *rsa_q;           // RSA primes, same form (signing works modulo each)
  uint8_t *rsa_iqmp;                // q^-1 mod p, same form
  size_t rsa_nlen, rsa_elen, rsa_dlen, rsa_plen, rsa_qlen, rsa_iqmplen;
  int ec_curve;                     // ECDSA: the curve (crypto's tw_ec_curve value)
  uint8_t ec_pub[ECDSA_PUB_MAX];    // ECDSA public point, uncompressed
  size_t ec_publen;
  uint8_t ec_priv[ECDSA_PRIV_MAX];  // ECDSA private scalar, big-endian, the curve's length
  uint8_t blob[HOSTKEY_BLOB_MAX];   // public-key blob of this key
  size_t bloblen;                   // bytes used in blob
};

// --- bcrypt_pbkdf -----------------------------------------------------------

// The OpenBSD bcrypt_pbkdf key derivation (bit-compatible). Writes `keylen`
// bytes to `key` and returns 0; returns -1 when rounds is 0, passlen or
// saltlen is 0, a pointer is null, or keylen is 0 or above 1024.
int bcrypt_pbkdf(const char *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                 uint8_t *key, size_t keylen, uint32_t rounds);

// --- OpenSSH private key files ---------------------------------------------


// Finds the "-----BEGIN OPENSSH PRIVATE KEY-----" armour in `pem` and decodes
// its body into `out` (capacity `cap`). Returns 0 with the decoded length in
// *outlen, or -1 (no armour, bad character, over cap, empty body).
int read_pem_body(const char *pem, uint8_t *out, size_t cap, size_t *outlen);

// Decrypts an OpenSSH private section in place according to the KDF name and
// options: "none" changes nothing, "bcrypt" derives an AES-256-CTR key and
// counter from `passphrase`. Returns 0, or -1 with a message in `err` (size
// `ec`).
int decrypt_priv(const char *kdf, size_t kdflen, const uint8_t *kdfopt, size_t kdfoptlen,
                 uint8_t *priv, size_t privlen, const char *passphrase, char *err, size_t ec);

// Loads an OpenSSH private key file (text `pem`, may be null) of type `want`
// ("ssh-ed25519", "ssh-rsa" or an "ecdsa-sha2-" type; null takes any of
// them), decrypting it with `passphrase` (may be null)
// when it is encrypted. Clears `k` first. Returns 0 with `k` filled (type, key
// material, blob), or -1 with one short message in `err` (size `ec`). The
// caller calls key_free(k) after every call, whatever the result. All working
// copies of the file are wiped before release.
int key_parse_private(const char *pem, const char *want, const char *passphrase, hostkey *k,
                      char *err, size_t ec);

// Fills `k` (cleared first) with the ECDSA key of SSH key type `key_type`
// ("ecdsa-sha2-nistp256", "-nistp384", "-nistp521") from its private scalar
// (big-endian, leading zeros allowed) and, when `pub` is given, checks that
// the point derived from it is `pub`; writes the public-key blob. Every
// reader of ECDSA private keys (OpenSSH files, PEM, PKCS#8) ends here.
// Returns 0, or -1 with one short message in `err`; call key_free(k) after.
int key_set_ecdsa(hostkey *k, const char *key_type, const uint8_t *priv, size_t privlen,
                  const uint8_t *pub, size_t publen, char *err, size_t ec);

// The hash an ECDSA key type signs with (RFC 5656 section 6.2.1), as the
// hash selector's value (0 SHA-256, 1 SHA-512, 384 SHA-384); -1 when
// `key_type` is not an ECDSA type.
int key_ecdsa_hash(const char *key_type);

// --- blobs, fingerprints, signatures ---------------------------------------

// Verifies signature blob `sigblob` (string algorithm, string signature) made
// with algorithm `alg` by the key of public-key blob `blob` over `m`. Returns 0
// when valid, -1 otherwise (including "ssh-rsa" as an algorithm and any
// key/algorithm mismatch or trailing bytes after the signature string).
int key_verify(const uint8_t *blob, size_t bloblen, const char *alg, const uint8_t *sigblob,
               size_t siglen, const uint8_t *m, size_t mlen);

// Signs `m` with key `k` under `alg` ("ssh-ed25519" for type 1,
// "rsa-sha2-256"/"rsa-sha2-512" for type 2, the key's own type name for
// ECDSA) and appends the signature blob to
// `sb`. Returns 0, or -1 with nothing appended.
int key_sign(const hostkey *k, const char *alg, const uint8_t *m, size_t mlen, wbuf *sb);

// Writes "SHA256:" and the unpadded base64 of SHA-256(blob) into `out`, cut to
// cap - 1 characters (50 characters when it fits).
void key_fingerprint(const uint8_t *blob, size_t n, char *out, size_t cap);


// Releases the RSA strings (wiped first) and zeroes the whole record. Harmless
// on an empty or already freed record.
void key_free(hostkey *k);
