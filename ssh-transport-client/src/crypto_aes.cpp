// AES forward cipher (FIPS-197) and counter mode (SP 800-38A, RFC 4344).
//
// One 256-byte S-box and byte-sliced columns packed into 32-bit words: no
// T-tables, no inverse cipher.
#include <cstring>

#include "crypto.h"

namespace {

uint8_t SBOX[256];

inline uint8_t rotl8(uint8_t x, int n) { return (uint8_t)((x << n) | (x >> (8 - n))); }

// Walks the multiplicative group of GF(2^8) with generator 3: p runs over all
// nonzero elements and q stays its inverse, so each S-box entry is the affine
// transform of the inverse.
void aes_init_tables() {
  uint8_t p = 1, q = 1;
  do {
    p = (uint8_t)(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q ^= (uint8_t)(q << 1);
    q ^= (uint8_t)(q << 2);
    q ^= (uint8_t)(q << 4);
    if (q & 0x80) q ^= 0x09;
    SBOX[p] = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  SBOX[0] = 0x63;
}

void ensure_tables() {
  // A thread-safe one-time guard: the table is complete before any key
  // schedule reads it.
  static const bool aes_ready = (aes_init_tables(), true);
  (void)aes_ready;
}

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

inline uint32_t sub_word(uint32_t w) {
  return (uint32_t)SBOX[w >> 24] << 24 | (uint32_t)SBOX[(w >> 16) & 0xff] << 16 |
         (uint32_t)SBOX[(w >> 8) & 0xff] << 8 | (uint32_t)SBOX[w & 0xff];
}

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Doubling in GF(2^8) of the four bytes of a word at once.
inline uint32_t xt4(uint32_t x) {
  return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1bu);
}

// MixColumns of one column (first byte in the top position):
// b0 = 2a0 ^ 3a1 ^ a2 ^ a3 and its rotations.
inline uint32_t mix_column(uint32_t x) {
  uint32_t r8 = rotl32(x, 8);
  return xt4(x ^ r8) ^ r8 ^ rotl32(x, 16) ^ rotl32(x, 24);
}

// SubBytes and ShiftRows for output column j: row r comes from column j + r.
inline uint32_t sub_shift(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (uint32_t)SBOX[a >> 24] << 24 | (uint32_t)SBOX[(b >> 16) & 0xff] << 16 |
         (uint32_t)SBOX[(c >> 8) & 0xff] << 8 | (uint32_t)SBOX[d & 0xff];
}

}  // namespace

void tw_aes_setkey(tw_aes_ctx *c, const uint8_t *key, int keybits) {
  ensure_tables();
  // 128, 192 and 256 are the key sizes; any other value is a caller error and
  // is read as 128 rather than dividing by a zero word count below.
  const int nk = keybits == 256 ? 8 : keybits == 192 ? 6 : 4;
  c->nr = nk + 6;
  int total = 4 * (c->nr + 1);
  for (int i = 0; i < nk; i++) c->rk[i] = load_be32(key + 4 * i);
  uint32_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint32_t t = c->rk[i - 1];
    if (i % nk == 0) {
      t = sub_word(rotl32(t, 8)) ^ (rcon << 24);
      rcon = (rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    c->rk[i] = c->rk[i - nk] ^ t;
  }
}

void tw_aes_encrypt(const tw_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t *rk = c->rk;
  uint32_t s0 = load_be32(in) ^ rk[0];
  uint32_t s1 = load_be32(in + 4) ^ rk[1];
  uint32_t s2 = load_be32(in + 8) ^ rk[2];
  uint32_t s3 = load_be32(in + 12) ^ rk[3];
  for (int r = 1; r < c->nr; r++) {
    rk += 4;
    uint32_t t0 = mix_column(sub_shift(s0, s1, s2, s3)) ^ rk[0];
    uint32_t t1 = mix_column(sub_shift(s1, s2, s3, s0)) ^ rk[1];
    uint32_t t2 = mix_column(sub_shift(s2, s3, s0, s1)) ^ rk[2];
    uint32_t t3 = mix_column(sub_shift(s3, s0, s1, s2)) ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  store_be32(out, sub_shift(s0, s1, s2, s3) ^ rk[0]);
  store_be32(out + 4, sub_shift(s1, s2, s3, s0) ^ rk[1]);
  store_be32(out + 8, sub_shift(s2, s3, s0, s1) ^ rk[2]);
  store_be32(out + 12, sub_shift(s3, s0, s1, s2) ^ rk[3]);
}

namespace {

// Two blocks through the rounds side by side: the rounds of one block are a
// chain of dependent S-box loads, and a second independent chain fills the
// gaps. Counter mode uses it for whole blocks.
void aes_encrypt2(const tw_aes_ctx *c, const uint8_t in[32], uint8_t out[32]) {
  const uint32_t *rk = c->rk;
  uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
  uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
  uint32_t u0 = load_be32(in + 16) ^ rk[0], u1 = load_be32(in + 20) ^ rk[1];
  uint32_t u2 = load_be32(in + 24) ^ rk[2], u3 = load_be32(in + 28) ^ rk[3];
  for (int r = 1; r < c->nr; r++) {
    rk += 4;
    uint32_t t0 = mix_column(sub_shift(s0, s1, s2, s3)) ^ rk[0];
    uint32_t v0 = mix_column(sub_shift(u0, u1, u2, u3)) ^ rk[0];
    uint32_t t1 = mix_column(sub_shift(s1, s2, s3, s0)) ^ rk[1];
    uint32_t v1 = mix_column(sub_shift(u1, u2, u3, u0)) ^ rk[1];
    uint32_t t2 = mix_column(sub_shift(s2, s3, s0, s1)) ^ rk[2];
    uint32_t v2 = mix_column(sub_shift(u2, u3, u0, u1)) ^ rk[2];
    uint32_t t3 = mix_column(sub_shift(s3, s0, s1, s2)) ^ rk[3];
    uint32_t v3 = mix_column(sub_shift(u3, u0, u1, u2)) ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    u0 = v0, u1 = v1, u2 = v2, u3 = v3;
  }
  rk += 4;
  store_be32(out, sub_shift(s0, s1, s2, s3) ^ rk[0]);
  store_be32(out + 4, sub_shift(s1, s2, s3, s0) ^ rk[1]);
  store_be32(out + 8, sub_shift(s2, s3, s0, s1) ^ rk[2]);
  store_be32(out + 12, sub_shift(s3, s0, s1, s2) ^ rk[3]);
  store_be32(out + 16, sub_shift(u0, u1, u2, u3) ^ rk[0]);
  store_be32(out + 20, sub_shift(u1, u2, u3, u0) ^ rk[1]);
  store_be32(out + 24, sub_shift(u2, u3, u0, u1) ^ rk[2]);
  store_be32(out + 28, sub_shift(u3, u0, u1, u2) ^ rk[3]);
}

}  // namespace

// --- counter mode -----------------------------------------------------------

namespace {

// Adds 1 to a 128-bit big-endian counter; all-ones wraps to all-zeros.
inline void ctr_inc(uint8_t ctr[16]) {
  unsigned carry = 1;
  for (int i = 15; i >= 0; i--) {
    carry += ctr[i];
    ctr[i] = (uint8_t)carry;
    carry >>= 8;
  }
}

inline void xor16(uint8_t *d, const uint8_t *k) {
  uint64_t a, b, x, y;
  memcpy(&a, d, 8);
  memcpy(&b, d + 8, 8);
  memcpy(&x, k, 8);
  memcpy(&y, k + 8, 8);
  a ^= x;
  b ^= y;
  memcpy(d, &a, 8);
  memcpy(d + 8, &b, 8);
}

}  // namespace

void tw_aesctr_init(tw_aesctr_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[16]) {
  tw_aes_setkey(&c->aes, key, keybits);
  memcpy(c->ctr, iv, 16);
  memset(c->ks, 0, 16);
  c->ksn = 16;
}

void tw_aesctr_xor(tw_aesctr_ctx *c, uint8_t *d, size_t n) {
  // Use up what is left of the current keystream block.
  while (n > 0 && c->ksn < 16) {
    *d++ ^= c->ks[c->ksn++];
    n--;
  }
  // Whole blocks: the keystream blocks are consumed at once, so ksn stays 16.
  uint8_t cb[32], ks2[32];
  const bool bulk = n >= 32;
  while (n >= 32) {
    memcpy(cb, c->ctr, 16);
    ctr_inc(c->ctr);
    memcpy(cb + 16, c->ctr, 16);
    ctr_inc(c->ctr);
    aes_encrypt2(&c->aes, cb, ks2);
    xor16(d, ks2);
    xor16(d + 16, ks2 + 16);
    d += 32;
    n -= 32;
  }
  // The keystream pair on the stack is as good as plaintext to whoever holds
  // the ciphertext.
  if (bulk) tw_wipe(ks2, sizeof ks2);
  while (n >= 16) {
    tw_aes_encrypt(&c->aes, c->ctr, c->ks);
    ctr_inc(c->ctr);
    xor16(d, c->ks);
    d += 16;
    n -= 16;
  }
  if (n > 0) {
    tw_aes_encrypt(&c->aes, c->ctr, c->ks);
    ctr_inc(c->ctr);
    c->ksn = 0;
    while (n > 0) {
      *d++ ^= c->ks[c->ksn++];
      n--;
    }
  }
}
