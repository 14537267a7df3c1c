// AES forward cipher (FIPS-197) and counter mode (SP 800-38A, RFC 4344).
//
// One 256-byte S-box and byte-sliced columns packed into 32-bit words: no
// T-tables, no inverse cipher.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_aes_blocks.h"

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

namespace {

// MixColumns of one column (first byte in the top position) with the round key
// added. Output byte i is 2a_i ^ 3a_i+1 ^ a_i+2 ^ a_i+3 = 2(a_i ^ a_i+1) ^
// a_i+1 ^ (a_i+2 ^ a_i+3): with r the column rotated by one byte and u = a ^ r,
// that is xt(u) ^ r ^ (u rotated by two bytes).
inline uint32_t mix_column_ark(uint32_t x, uint32_t k) {
  const uint32_t r = rotl32(x, 8);
  const uint32_t u = x ^ r;
  return xt4(u) ^ r ^ rotl32(u, 16) ^ k;
}

// N blocks through the rounds side by side, in place on their column words.
// The rounds of one block are a chain of dependent S-box loads; independent
// chains of other blocks fill the gaps.
template <int N>
inline __attribute__((always_inline)) void aes_rounds(const uint32_t *rk, int nr,
                                                      uint32_t (&io)[N][4]) {
  // Work on a local copy that never has its address taken, so the state stays
  // in registers; io may be wiped by the caller.
  uint32_t s[N][4];
#pragma GCC unroll 4
  for (int b = 0; b < N; b++)
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) s[b][j] = io[b][j] ^ rk[j];
  for (int r = 1; r < nr; r++) {
    rk += 4;
    const uint32_t k0 = rk[0], k1 = rk[1], k2 = rk[2], k3 = rk[3];
#pragma GCC unroll 4
    for (int b = 0; b < N; b++) {
      const uint32_t a0 = s[b][0], a1 = s[b][1], a2 = s[b][2], a3 = s[b][3];
      s[b][0] = mix_column_ark(sub_shift(a0, a1, a2, a3), k0);
      s[b][1] = mix_column_ark(sub_shift(a1, a2, a3, a0), k1);
      s[b][2] = mix_column_ark(sub_shift(a2, a3, a0, a1), k2);
      s[b][3] = mix_column_ark(sub_shift(a3, a0, a1, a2), k3);
    }
  }
  rk += 4;
#pragma GCC unroll 4
  for (int b = 0; b < N; b++) {
    const uint32_t a0 = s[b][0], a1 = s[b][1], a2 = s[b][2], a3 = s[b][3];
    io[b][0] = sub_shift(a0, a1, a2, a3) ^ rk[0];
    io[b][1] = sub_shift(a1, a2, a3, a0) ^ rk[1];
    io[b][2] = sub_shift(a2, a3, a0, a1) ^ rk[2];
    io[b][3] = sub_shift(a3, a0, a1, a2) ^ rk[3];
  }
}

// XORs the big-endian bytes of word k into the 4 bytes at d.
inline void xor_be32(uint8_t *d, uint32_t k) { store_be32(d, load_be32(d) ^ k); }

// XORs N keystream blocks (column words) into 16N bytes of data.
template <int N>
inline void xor_blocks(uint8_t *d, const uint32_t (&s)[N][4]) {
  for (int b = 0; b < N; b++)
    for (int j = 0; j < 4; j++) xor_be32(d + 16 * b + 4 * j, s[b][j]);
}

// Writes a keystream block as bytes.
inline void store_block(uint8_t out[16], const uint32_t s[4]) {
  for (int j = 0; j < 4; j++) store_be32(out + 4 * j, s[j]);
}

template <class T>
inline void wipe_words(T &v) {
  tw_wipe(&v, sizeof v);
}

}  // namespace

void tw_aes_encrypt(const tw_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  uint32_t s[1][4] = {
      {load_be32(in), load_be32(in + 4), load_be32(in + 8), load_be32(in + 12)}};
  aes_rounds<1>(c->rk, c->nr, s);
  store_block(out, s[0]);
}

namespace {
constexpr int kLanes = 2;  // blocks encrypted side by side in the bulk paths
}  // namespace

void tw_aes_ctr32_xor(const tw_aes_ctx *c, const uint8_t iv12[12], uint32_t ctr, uint8_t *d,
                      size_t n) {
  const uint32_t w0 = load_be32(iv12), w1 = load_be32(iv12 + 4), w2 = load_be32(iv12 + 8);
  uint32_t s[kLanes][4];
  bool used = false;
  while (n >= 16 * kLanes) {
    for (int b = 0; b < kLanes; b++) {
      s[b][0] = w0;
      s[b][1] = w1;
      s[b][2] = w2;
      s[b][3] = ctr + (uint32_t)b;
    }
    aes_rounds<kLanes>(c->rk, c->nr, s);
    xor_blocks<kLanes>(d, s);
    ctr += kLanes;
    d += 16 * kLanes;
    n -= 16 * kLanes;
    used = true;
  }
  uint32_t one[1][4];
  while (n > 0) {
    one[0][0] = w0;
    one[0][1] = w1;
    one[0][2] = w2;
    one[0][3] = ctr++;
    aes_rounds<1>(c->rk, c->nr, one);
    if (n >= 16) {
      xor_blocks<1>(d, one);
      d += 16;
      n -= 16;
    } else {
      uint8_t ks[16];
      store_block(ks, one[0]);
      for (size_t i = 0; i < n; i++) d[i] ^= ks[i];
      tw_wipe(ks, sizeof ks);
      n = 0;
    }
    used = true;
  }
  // Keystream is as good as plaintext to whoever holds the ciphertext.
  if (used) {
    wipe_words(s);
    wipe_words(one);
  }
}

// --- counter mode -----------------------------------------------------------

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
  if (n == 0) return;
  // Whole blocks: the keystream blocks are consumed at once, so ksn stays 16.
  // The counter is kept as four words while the batch runs.
  uint32_t q0 = load_be32(c->ctr), q1 = load_be32(c->ctr + 4), q2 = load_be32(c->ctr + 8),
           q3 = load_be32(c->ctr + 12);
  auto next = [&](uint32_t (&blk)[4]) {
    blk[0] = q0;
    blk[1] = q1;
    blk[2] = q2;
    blk[3] = q3;
    // 128-bit big-endian increment; all-ones wraps to all-zeros.
    q3++;
    uint32_t c3 = q3 == 0;
    q2 += c3;
    uint32_t c2 = c3 & (q2 == 0);
    q1 += c2;
    q0 += c2 & (q1 == 0);
  };
  uint32_t s[kLanes][4];
  bool bulk = false;
  while (n >= 16 * kLanes) {
    for (int b = 0; b < kLanes; b++) next(s[b]);
    aes_rounds<kLanes>(c->aes.rk, c->aes.nr, s);
    xor_blocks<kLanes>(d, s);
    d += 16 * kLanes;
    n -= 16 * kLanes;
    bulk = true;
  }
  if (bulk) wipe_words(s);
  uint32_t one[1][4];
  while (n >= 16) {
    next(one[0]);
    aes_rounds<1>(c->aes.rk, c->aes.nr, one);
    xor_blocks<1>(d, one);
    d += 16;
    n -= 16;
  }
  if (n > 0) {
    next(one[0]);
    aes_rounds<1>(c->aes.rk, c->aes.nr, one);
    store_block(c->ks, one[0]);
    c->ksn = 0;
    while (n > 0) {
      *d++ ^= c->ks[c->ksn++];
      n--;
    }
  }
  wipe_words(one);
  store_be32(c->ctr, q0);
  store_be32(c->ctr + 4, q1);
  store_be32(c->ctr + 8, q2);
  store_be32(c->ctr + 12, q3);
}
