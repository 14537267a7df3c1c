// What reading password-protected private key files needs and nothing else
// does: MD5 (only for the key derivation of traditional PEM files), the AES
// inverse cipher with CBC decryption, PKCS#7 padding removal, and PBKDF2
// (RFC 8018) over HMAC-SHA-1 or HMAC-SHA-256.
//
// MD5 is broken as a hash; it stays behind the one derivation that older PEM
// files fix, and nothing else may use it. Like the rest of crypto/, every
// function works on caller-owned memory and returns 0 / -1 without a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

// ---------------------------------------------------------------------------
// MD5 (RFC 1321): the PEM key derivation only
// ---------------------------------------------------------------------------

constexpr size_t TW_MD5_LEN = 16;  // digest bytes

struct tw_md5_ctx {
  uint32_t h[4];    // chaining value A, B, C, D
  uint64_t len;     // message bytes absorbed so far
  uint8_t buf[64];  // block being filled
  size_t n;         // bytes held in buf
};

// Starts an MD5 computation.
void tw_md5_init(tw_md5_ctx *c);
// Absorbs n bytes (n may be 0, d then may be null).
void tw_md5_update(tw_md5_ctx *c, const void *d, size_t n);
// Writes the 16-byte digest and wipes the context.
void tw_md5_final(tw_md5_ctx *c, uint8_t out[16]);

// OpenSSL's EVP_BytesToKey with MD5 and one round, as traditional PEM files
// ("DEK-Info: AES-128-CBC,<iv>") derive their key: D1 = MD5(pass || salt),
// Di = MD5(Di-1 || pass || salt), concatenated until keylen bytes; the salt
// is the first 8 bytes of the IV. Writes keylen (at most 64) bytes to key
// and returns 0, or -1 on a bad argument. Intermediates are wiped.
int tw_pem_bytes_to_key(const char *pass, size_t passlen, const uint8_t salt[8], uint8_t *key,
                        size_t keylen);

// ---------------------------------------------------------------------------
// AES inverse cipher (FIPS-197 section 5.3) and CBC decryption (SP 800-38A)
// ---------------------------------------------------------------------------
// Key files are small and read once, so one portable constant-time path
// serves: InvSubBytes computes the inverse in GF(2^8) by exponentiation
// rather than reading a table indexed by secret bytes.

// Decrypts one block with a key set by tw_aes_setkey; out may be in.
void tw_aes_decrypt(const tw_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);

// Decrypts n bytes (a multiple of 16) in place in CBC mode under a 16-, 24-
// or 32-byte key (keybits 128, 192, 256) and a 16-byte IV. Returns 0, or -1
// when n is not a multiple of 16 or keybits is another value (d unchanged).
// The key schedule is wiped before it returns.
int tw_aescbc_decrypt(const uint8_t *key, int keybits, const uint8_t iv[16], uint8_t *d, size_t n);

// Checks PKCS#7 padding (RFC 5652 section 6.3) of n bytes, n a nonzero
// multiple of 16: the last byte k is 1..16 and the last k bytes all equal k.
// Returns 0 with the unpadded length in *outlen, or -1. The check reads all
// of the last block whatever its content.
int tw_pkcs7_unpad(const uint8_t *d, size_t n, size_t *outlen);

// ---------------------------------------------------------------------------
// PBKDF2 (RFC 8018 section 5.2)
// ---------------------------------------------------------------------------

constexpr int TW_PRF_HMAC_SHA1 = 1;
constexpr int TW_PRF_HMAC_SHA256 = 256;

// Derives outlen bytes from the password and salt with `iterations` rounds
// of the PRF (TW_PRF_HMAC_SHA1 or TW_PRF_HMAC_SHA256). Returns 0, or -1 when
// the PRF is unknown, iterations is 0, outlen is 0 or a pointer is null
// (pass and salt may be null when their length is 0). Every intermediate is
// wiped.
int tw_pbkdf2(int prf, const void *pass, size_t passlen, const void *salt, size_t saltlen,
              uint32_t iterations, uint8_t *out, size_t outlen);
