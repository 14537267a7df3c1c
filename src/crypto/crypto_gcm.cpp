// AES-GCM (SP 800-38D) with a 96-bit nonce and a 16-byte tag, as the SSH
// ciphers aes128-gcm@openssh.com and aes256-gcm@openssh.com use it (RFC 5647).
//
// GHASH multiplies bit by bit with masks: no table is indexed and no branch is
// taken on the data or on H.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_aes_blocks.h"

namespace {

inline uint64_t be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

inline void put64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

struct gf128 {
  uint64_t h, l;
};

// 64 of the 128 steps of Y * H: x is one half of the multiplier, taken from
// its most significant bit down. Each step adds V to Z under a mask made from
// the multiplier bit, then shifts V right by one bit, folding the bit shifted
// out back in as 0xE1 || 0^120 under a second mask.
//
// The bit shifted out of V at step i is bit i of V's second half as it stood
// when these 64 steps began (that half only moves right, one bit a step), so
// the fold masks come from a copy of that word by fixed shifts rather than
// from the freshly shifted V; this keeps the step-to-step chain to a shift and
// an XOR.
inline __attribute__((always_inline)) void gf_mul_half(uint64_t x, uint64_t &zh, uint64_t &zl,
                                                       uint64_t &vh, uint64_t &vl) {
  constexpr uint64_t R = 0xE100000000000000ull;
  const uint64_t w = vl;
#pragma GCC unroll 64
  for (int i = 0; i < 64; i++) {
    const uint64_t m = (uint64_t)((int64_t)(x << i) >> 63);
    zh ^= vh & m;
    zl ^= vl & m;
    const uint64_t r = (uint64_t)((int64_t)(w << (63 - i)) >> 63) & R;
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ r;
  }
}

// Y = Y * H in GF(2^128) with the reflected bit order of SP 800-38D
// (algorithm 1): the multiplier's bits are taken from the most significant bit
// of the first half down to the last bit of the second half. All selections
// are masks: no branch and no table index depends on Y or H.
inline void gf_mul(gf128 &y, uint64_t Hh, uint64_t Hl) {
  uint64_t zh = 0, zl = 0, vh = Hh, vl = Hl;
  gf_mul_half(y.h, zh, zl, vh, vl);
  gf_mul_half(y.l, zh, zl, vh, vl);
  y.h = zh;
  y.l = zl;
}

// Absorbs a byte string in 16-byte blocks, the last one zero-padded.
void ghash_blocks(gf128 &y, uint64_t Hh, uint64_t Hl, const uint8_t *p, size_t n) {
  while (n >= 16) {
    y.h ^= be64(p);
    y.l ^= be64(p + 8);
    gf_mul(y, Hh, Hl);
    p += 16;
    n -= 16;
  }
  if (n > 0) {
    uint8_t last[16] = {0};
    memcpy(last, p, n);
    y.h ^= be64(last);
    y.l ^= be64(last + 8);
    gf_mul(y, Hh, Hl);
  }
}

// Counter-mode pass with the blocks iv || 2, iv || 3, ...
void gcm_crypt(const tw_gcm_ctx *c, uint8_t *d, size_t n) { tw_aes_ctr32_xor(&c->aes, c->iv, 2, d, n); }

void gcm_tag(const tw_gcm_ctx *c, const uint8_t *aad, size_t aadlen, const uint8_t *ct,
             size_t n, uint8_t tag[16]) {
  gf128 y{0, 0};
  ghash_blocks(y, c->Hh, c->Hl, aad, aadlen);
  ghash_blocks(y, c->Hh, c->Hl, ct, n);
  y.h ^= (uint64_t)aadlen * 8;
  y.l ^= (uint64_t)n * 8;
  gf_mul(y, c->Hh, c->Hl);
  uint8_t j0[16];
  memcpy(j0, c->iv, 12);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  tw_aes_encrypt(&c->aes, j0, tag);
  uint8_t s[16];
  put64(s, y.h);
  put64(s + 8, y.l);
  for (int i = 0; i < 16; i++) tag[i] ^= s[i];
}

// Adds 1 to the 64-bit invocation counter in bytes 4..11; the carry out of
// byte 4 is dropped and the fixed field never changes (RFC 5647 section 7.1).
void gcm_inc_iv(tw_gcm_ctx *c) {
  for (int i = 11; i >= 4; i--)
    if (++c->iv[i] != 0) break;
}

}  // namespace

void tw_gcm_init(tw_gcm_ctx *c, const uint8_t *key, int keybits, const uint8_t iv[12]) {
  tw_aes_setkey(&c->aes, key, keybits);
  uint8_t h[16] = {0};
  tw_aes_encrypt(&c->aes, h, h);
  c->Hh = be64(h);
  c->Hl = be64(h + 8);
  tw_wipe(h, sizeof h);
  memcpy(c->iv, iv, 12);
}

void tw_gcm_seal(tw_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                 uint8_t tag[16]) {
  gcm_crypt(c, d, n);
  gcm_tag(c, aad, aadlen, d, n, tag);
  gcm_inc_iv(c);
}

int tw_gcm_open(tw_gcm_ctx *c, const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                const uint8_t tag[16]) {
  uint8_t want[16];
  gcm_tag(c, aad, aadlen, d, n, want);
  if (!tw_ct_eq(want, tag, 16)) return -1;
  gcm_crypt(c, d, n);
  gcm_inc_iv(c);
  return 0;
}
