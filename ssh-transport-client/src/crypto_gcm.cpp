// AES-GCM (SP 800-38D) with a 96-bit nonce and a 16-byte tag, as the SSH
// ciphers aes128-gcm@openssh.com and aes256-gcm@openssh.com use it (RFC 5647).
//
// GHASH multiplies bit by bit with masks: no table is indexed and no branch is
// taken on the data or on H.
#include <cstring>

#include "crypto.h"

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

// Y = Y * H in GF(2^128) with the reflected bit order of SP 800-38D
// (algorithm 1): the multiplier's bits are taken from the most significant bit
// of the first half down to the last bit of the second half.
inline void gf_mul(gf128 &y, uint64_t Hh, uint64_t Hl) {
  uint64_t zh = 0, zl = 0;
  uint64_t vh = Hh, vl = Hl;
  const uint64_t halves[2] = {y.h, y.l};
  for (uint64_t x : halves) {
#pragma GCC unroll 16
    for (int i = 0; i < 64; i++) {
      // All-ones when the multiplier's current top bit is set (arithmetic shift).
      uint64_t m = (uint64_t)((int64_t)x >> 63);
      x <<= 1;
      zh ^= vh & m;
      zl ^= vl & m;
      uint64_t r = 0 - (vl & 1);
      vl = (vl >> 1) | (vh << 63);
      vh = (vh >> 1) ^ (0xE100000000000000ull & r);
    }
  }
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
void gcm_crypt(const tw_gcm_ctx *c, uint8_t *d, size_t n) {
  uint8_t cb[16], ks[16];
  memcpy(cb, c->iv, 12);
  uint32_t ctr = 2;
  while (n > 0) {
    cb[12] = (uint8_t)(ctr >> 24);
    cb[13] = (uint8_t)(ctr >> 16);
    cb[14] = (uint8_t)(ctr >> 8);
    cb[15] = (uint8_t)ctr;
    tw_aes_encrypt(&c->aes, cb, ks);
    size_t take = n < 16 ? n : 16;
    for (size_t i = 0; i < take; i++) d[i] ^= ks[i];
    d += take;
    n -= take;
    ctr++;
  }
  tw_wipe(ks, sizeof ks);
}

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
