// Cryptographic primitives of the SSH transport client: SHA-256, HMAC-SHA-256,
// the SHA-256/SHA-512 selector, constant-time comparison, wiping, random bytes,
// AES (forward cipher only) with CTR and GCM, fixed-capacity big numbers,
// constant-time modular exponentiation and RSA PKCS#1 v1.5 signatures.
//
// Every function works on memory owned by the caller. Only the exponentiation
// and the RSA calls allocate (a work area, released before they return). The
// functions that can fail return 0 on success and -1 on failure and write no
// message: their callers word the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/wipe.h"

// ---------------------------------------------------------------------------
// libsodium readiness
// ---------------------------------------------------------------------------

// Initialises libsodium once per process (safe to call repeatedly and from
// several threads). Returns 0 when libsodium is usable, -1 when it failed to
// initialise. Call it before any crypto_* call of libsodium.
int tw_sodium_ready();

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4)
// ---------------------------------------------------------------------------

constexpr size_t TW_SHA256_LEN = 32;    // digest bytes
constexpr size_t TW_SHA256_BLOCK = 64;  // block bytes, also HMAC's key block
constexpr size_t TW_SHA512_LEN = 64;    // digest bytes

// The running state of a hash of 64-byte blocks with W 32-bit chaining
// words (SHA-256: 8, SHA-1: 5).
template <int W>
struct tw_md_ctx {
  uint32_t h[W];    // chaining value H0..H(W-1)
  uint64_t len;     // message bytes absorbed so far
  uint8_t buf[64];  // block being filled
  size_t n;         // bytes held in buf, 0..63 between calls
};
using tw_sha256_ctx = tw_md_ctx<8>;

// Starts a SHA-256 computation.
void tw_sha256_init(tw_sha256_ctx *c);
// Absorbs n bytes (n may be 0).
void tw_sha256_update(tw_sha256_ctx *c, const void *d, size_t n);
// Writes the 32-byte digest and wipes the context; init it again before reuse.
void tw_sha256_final(tw_sha256_ctx *c, uint8_t out[32]);
// One-shot SHA-256 of n bytes into out (32 bytes).
void tw_sha256(const void *d, size_t n, uint8_t out[32]);

// ---------------------------------------------------------------------------
// HMAC-SHA-256 (RFC 2104)
// ---------------------------------------------------------------------------

struct tw_hmac256_ctx {
  tw_sha256_ctx in;   // inner hash, keyed with key ^ 0x36
  tw_sha256_ctx out;  // outer hash, keyed with key ^ 0x5c
};

// Keys both hashes; a key longer than 64 bytes is hashed first. The padded key
// blocks are wiped before it returns. A context serves one message.
void tw_hmac256_init(tw_hmac256_ctx *c, const void *key, size_t klen);
// Feeds n message bytes.
void tw_hmac256_update(tw_hmac256_ctx *c, const void *d, size_t n);
// Writes the 32-byte tag and wipes the context.
void tw_hmac256_final(tw_hmac256_ctx *c, uint8_t out[32]);

// ---------------------------------------------------------------------------
// Hash selector: SHA-256 here or libsodium's SHA-512
// ---------------------------------------------------------------------------

// The selector value that picks SHA-384 (SHA-512 with its own initial words,
// 48 bytes out).
constexpr int TW_HASH_SEL_SHA384 = 384;

struct tw_hash_ctx {
  int is512;  // 0: SHA-256, TW_HASH_SEL_SHA384: SHA-384, anything else: SHA-512
  union {
    tw_sha256_ctx s256;
    alignas(16) unsigned char s512[256];  // libsodium's crypto_hash_sha512_state
  } u;
};

// Records is512 and starts the selected hash.
void tw_hash_init(tw_hash_ctx *c, int is512);
// Feeds the selected hash.
void tw_hash_update(tw_hash_ctx *c, const void *d, size_t n);
// Writes 32 bytes (SHA-256), 48 (SHA-384) or 64 (SHA-512) and wipes the context.
void tw_hash_final(tw_hash_ctx *c, uint8_t *out);
// Digest length: 32 for 0, 48 for TW_HASH_SEL_SHA384, 64 for any other value.
size_t tw_hash_len(int is512);
// One-shot SHA-512 of n bytes into out (64 bytes).
void tw_sha512(const void *d, size_t n, uint8_t out[64]);

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// 1 when the two n-byte strings are equal, 0 otherwise; the time depends only
// on n. Zero-length strings compare equal.
int tw_ct_eq(const void *a, const void *b, size_t n);
// Fills buf with n bytes from the operating system's random device. Returns 0,
// or -1 on failure; after -1 the contents of buf must not be used.
int tw_random(void *buf, size_t n);

// ---------------------------------------------------------------------------
// AES (FIPS-197), forward cipher only; CTR (SP 800-38A) and GCM (SP 800-38D)
// ---------------------------------------------------------------------------

struct tw_aes_ctx {
  alignas(16) uint8_t rk[240];  // round keys as bytes in FIPS-197 order, nr + 1 of them
  uint64_t bs[120];             // the portable path's round keys, bitsliced for four blocks
  int nr;                       // 10 (128-bit key) or 14 (256-bit key); 12 for 192 bits
  int hw;                       // nonzero: the CPU's AES instructions run this key
};

struct tw_aesctr_ctx {
  tw_aes_ctx aes;
  uint8_t ctr[16];  // next counter block, 128-bit big-endian
  uint8_t ks[16];   // current keystream block
  int ksn;          // bytes of ks used; 16 means none left
};

struct tw_gcm_ctx {
  tw_aes_ctx aes;
  alignas(16) uint8_t htab[128];  // carry-less multiply path: H^1..H^8 in its own form
  uint64_t Hh;     // hash subkey H = AES(K, 0), first 8 bytes big-endian
  uint64_t Hl;     // last 8 bytes of H
  uint64_t Hrh;    // the halves of H bit-reversed, for the portable multiply
  uint64_t Hrl;
  int hw;          // nonzero: GHASH with the carry-less multiply instructions
  uint8_t iv[12];  // fixed field (0..3) and 64-bit invocation counter (4..11)
};

// Expands a 16- or 32-byte key (keybits 128 or 256; 192 works too; any other
// value is taken as 128).
void tw_aes_setkey(tw_aes_ctx *c, const uint8_t *key, int keybits);
// Encrypts one 16-byte block; out may be the same block as in.
void tw_aes_encrypt(const tw_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);

// Starts a counter-mode stream whose first keystream block is AES(iv).
void tw_aesctr_init(tw_aesctr_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[16]);
// XORs the next n keystream bytes into d; a stream may be split at any byte.
void tw_aesctr_xor(tw_aesctr_ctx *c, uint8_t *d, size_t n);

// Expands the key, computes H and copies the 12-byte nonce.
void tw_gcm_init(tw_gcm_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[12]);
// Encrypts d in place, writes the 16-byte tag, then advances the nonce.
void tw_gcm_seal(tw_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                 uint8_t tag[16]);
// Checks the tag over aad and the ciphertext first; on a match decrypts d in
// place, advances the nonce and returns 0. On a mismatch returns -1 and leaves
// d and the context unchanged.
int tw_gcm_open(tw_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                const uint8_t tag[16]);

// ---------------------------------------------------------------------------
// Big numbers, modular exponentiation, RSA PKCS#1 v1.5 (RFC 8017)
// ---------------------------------------------------------------------------

// Limbs of the machine word where the compiler has a double-width product
// (64-bit targets), 32-bit limbs elsewhere. TW_BN_LIMB32 forces 32-bit limbs
// on any target, so that a 64-bit build can test the code 32-bit targets run.
#if defined(__SIZEOF_INT128__) && !defined(TW_BN_LIMB32)
using tw_limb = uint64_t;
#else
using tw_limb = uint32_t;
#endif
constexpr int TW_LIMB_BITS = 8 * (int)sizeof(tw_limb);
constexpr size_t TW_BN_MAX_BYTES = 1040;                          // 8320 bits
constexpr int TW_BN_LIMBS = (int)(TW_BN_MAX_BYTES / sizeof(tw_limb));
constexpr size_t TW_RSA_MIN_BYTES = 256;     // 2048-bit modulus
constexpr size_t TW_RSA_MAX_BYTES = 1024;    // 8192-bit modulus
constexpr int TW_HASH_SHA256 = 256;
constexpr int TW_HASH_SHA512 = 512;

// Unsigned integer, limbs least significant first; v[n..] are zero and
// v[n-1] is nonzero (n = 0 for zero).
struct tw_bn {
  tw_limb v[TW_BN_LIMBS];
  int n;
};

// Loads a big-endian string; leading zero bytes do not count. Returns 0, or -1
// (a unchanged) when more than 1040 significant bytes remain.
int tw_bn_from_bytes(tw_bn *a, const uint8_t *be, size_t len);
// Bit length (0 for zero).
int tw_bn_bits(const tw_bn *a);
// (bit length + 7) / 8.
size_t tw_bn_bytes(const tw_bn *a);
// Writes the low len bytes of a big-endian, zero-filled on the left.
void tw_bn_to_bytes(const tw_bn *a, uint8_t *be, size_t len);
// 1 if a > b, -1 if a < b, 0 if equal.
int tw_bn_cmp(const tw_bn *a, const tw_bn *b);
// 1 when a is zero.
int tw_bn_is_zero(const tw_bn *a);
// a = x.
void tw_bn_set_u32(tw_bn *a, uint32_t x);
// r = b^e mod m with Montgomery multiplication and a fixed window whose table
// is read by masked selection: the time depends on the sizes of m and e but
// not on the values of b or of e's bits. Returns 0, or -1 when m is zero or
// even, b >= m, or the work area cannot be allocated. r may alias any input.
int tw_bn_modexp(tw_bn *r, const tw_bn *b, const tw_bn *e, const tw_bn *m);

// Verifies an RSASSA-PKCS1-v1_5 signature of msg with SHA-512 (hash_alg 512)
// or SHA-256 (any other value). The modulus must be 256..1024 bytes; sig may be
// shorter than the modulus (leading zeros left out) but not longer. Returns 0
// for a valid signature, -1 otherwise.
int tw_rsa_verify(const uint8_t *n, size_t nlen, const uint8_t *e, size_t elen, int hash_alg,
                  const uint8_t *msg, size_t mlen, const uint8_t *sig, size_t slen);
// An RSA private key as the big-endian strings of an OpenSSH key file; the
// caller owns them. p, q and iqmp (q^-1 mod p) may be absent (null), which
// signs with d alone; e is needed to check the signature.
struct tw_rsa_key {
  const uint8_t *n, *e, *d, *p, *q, *iqmp;
  size_t nlen, elen, dlen, plen, qlen, iqmplen;
};

// Signs msg into sig (room for 1024 bytes) with RSASSA-PKCS1-v1_5 over SHA-512
// (hash_alg 512) or SHA-256. With p, q and iqmp it works modulo p and q (CRT,
// dp and dq derived from d) and combines; the signature is then checked with e
// before it is written, so a fault in the computation gives -1 and never a
// signature that could reveal the key. Returns the signature length k (the
// modulus length in bytes), or -1 (sig then holds no signature). The work area
// is wiped on every path.
int tw_rsa_sign(const tw_rsa_key *key, int hash_alg, const uint8_t *msg, size_t mlen, uint8_t *sig);

// ---------------------------------------------------------------------------
// Known-answer self-test
// ---------------------------------------------------------------------------

// Runs one fixed known-answer test per primitive. Returns 0 when all pass, -9
// when any failed; then, when out_failed is given, *out_failed points to the
// message of the last failing check ("selftest: gcm", static text; the SSH
// client copies it into its record's error text).  Left alone when all pass.
int tw_selftest_kats(const char **out_failed = nullptr);

// ---------------------------------------------------------------------------
// SHA-1 (FIPS 180-4) and HMAC-SHA-1 (RFC 2104): known_hosts names only
// ---------------------------------------------------------------------------
// OpenSSH's hashed known_hosts names ("|1|salt|hash") are HMAC-SHA-1 of the
// host name under the salt; HMAC-SHA-1 is also the packet MAC of older
// servers (tw_hmac below), which stays sound because HMAC's strength does not
// rest on collision resistance. SHA-1 is not collision resistant: do not use
// it for signatures, key exchange or anything else where security depends on
// the hash itself.

constexpr size_t TW_SHA1_LEN = 20;    // digest bytes
constexpr size_t TW_SHA1_BLOCK = 64;  // block bytes, also HMAC's key block

using tw_sha1_ctx = tw_md_ctx<5>;

// Starts a SHA-1 computation.
void tw_sha1_init(tw_sha1_ctx *c);
// Absorbs n bytes (n may be 0, d then may be null).
void tw_sha1_update(tw_sha1_ctx *c, const void *d, size_t n);
// Writes the 20-byte digest and wipes the context; init it again before reuse.
void tw_sha1_final(tw_sha1_ctx *c, uint8_t out[20]);
// HMAC-SHA-1 of mlen message bytes under a klen-byte key into out (20
// bytes); a key longer than 64 bytes is hashed first. Every intermediate
// (key block, pads, inner hash, contexts) is wiped before it returns.
void tw_hmac_sha1(const void *key, size_t klen, const void *msg, size_t mlen, uint8_t out[20]);

// ---------------------------------------------------------------------------
// HMAC over a chosen hash (RFC 2104; SHA-2 as in RFC 4868): the packet MACs
// ---------------------------------------------------------------------------

// The hash under the HMAC; the value is the digest length in bits (SHA-1 160).
enum tw_hmac_hash : int { TW_HMAC_SHA1 = 160, TW_HMAC_SHA256 = 256, TW_HMAC_SHA512 = 512 };

struct tw_hmac_ctx {
  int hash;  // a tw_hmac_hash
  union hstate {
    tw_sha1_ctx s1;
    tw_sha256_ctx s256;
    alignas(16) unsigned char s512[256];  // libsodium's crypto_hash_sha512_state
  } in, out;  // inner hash keyed with key ^ 0x36, outer with key ^ 0x5c
};

// The tag length of a tw_hmac_hash in bytes (20, 32, 64); 0 for any other value.
size_t tw_hmac_len(int hash);
// Keys both hashes of a context for `hash` (an unknown value is taken as
// SHA-256); a key longer than the hash's block (64 bytes, SHA-512 128) is
// hashed first. The padded key blocks are wiped before it returns. A context
// serves one message.
void tw_hmac_init(tw_hmac_ctx *c, int hash, const void *key, size_t klen);
// Feeds n message bytes (n may be 0).
void tw_hmac_update(tw_hmac_ctx *c, const void *d, size_t n);
// Writes the tw_hmac_len(hash)-byte tag and wipes the context.
void tw_hmac_final(tw_hmac_ctx *c, uint8_t *out);
