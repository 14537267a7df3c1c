// AES-GCM (SP 800-38D) with a 96-bit nonce and a 16-byte tag, as the SSH
// ciphers aes128-gcm@openssh.com and aes256-gcm@openssh.com use it (RFC 5647).
//
// GHASH takes the CPU's carry-less multiply where it has one (crypto_accel.h)
// and otherwise multiplies with ordinary integer multiplications on words
// whose bits are spread out with holes, so that carries never reach a bit
// that is kept: no table is indexed and no branch is taken on the data or H.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_accel.h"
#include "crypto/crypto_aes_blocks.h"
#include "crypto/crypto_cpu.h"

namespace {

using u64 = uint64_t;

inline u64 be64(const uint8_t *p) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

inline void put64(uint8_t *p, u64 v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}

// Low 64 bits of the carry-less product x * y. Each operand is split in four
// by bit position mod 4; an integer product of two such parts adds at most 16
// bits into any kept position of the low word, and only the sum at bit 60
// can reach 16, whose carry leaves the word. The other three bits of every
// group catch the carries and are masked off.
inline u64 bmul64(u64 x, u64 y) {
  constexpr u64 m0 = 0x1111111111111111ull, m1 = 0x2222222222222222ull,
                m2 = 0x4444444444444444ull, m3 = 0x8888888888888888ull;
  const u64 x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
  const u64 y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
  u64 z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  u64 z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  u64 z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  u64 z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline u64 rev64(u64 x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

// y = y * H. The block read big-endian as a 128-bit integer has x^0 in its
// top bit (SP 800-38D's bit order), so the carry-less product of two such
// integers, shifted left once, holds the low-degree half of the field
// product in its upper 128 bits and the x^128.. half E in its lower 128
// bits; E * x^128 = E * (x^7 + x^2 + x + 1), where multiplying by x is a
// right shift and the at most seven bits shifted out are folded in once more.
// The high words of the 64x64 products come from bit-reversed operands.
inline void gf_mul(u64 &yh, u64 &yl, const tw_gcm_ctx *c) {
  const u64 yrh = rev64(yh), yrl = rev64(yl);
  // Karatsuba: three 64x64 products, each as low word and reversed high word.
  const u64 l0 = bmul64(yl, c->Hl), h0 = rev64(bmul64(yrl, c->Hrl)) >> 1;
  const u64 l2 = bmul64(yh, c->Hh), h2 = rev64(bmul64(yrh, c->Hrh)) >> 1;
  const u64 l1 = bmul64(yl ^ yh, c->Hl ^ c->Hh) ^ l0 ^ l2;
  const u64 h1 = (rev64(bmul64(yrl ^ yrh, c->Hrl ^ c->Hrh)) >> 1) ^ h0 ^ h2;
  // The 256-bit product p3:p2:p1:p0, then shifted left by one.
  u64 p0 = l0, p1 = h0 ^ l1, p2 = l2 ^ h1, p3 = h2;
  p3 = (p3 << 1) | (p2 >> 63);
  p2 = (p2 << 1) | (p1 >> 63);
  p1 = (p1 << 1) | (p0 >> 63);
  p0 <<= 1;
  // E = p1:p0; fold the bits that x, x^2 and x^7 push out of it.
  const u64 e1 = p1 ^ (p0 << 63) ^ (p0 << 62) ^ (p0 << 57), e0 = p0;
  yh = p3 ^ e1 ^ (e1 >> 1) ^ (e1 >> 2) ^ (e1 >> 7);
  yl = p2 ^ e0 ^ (e0 >> 1) ^ (e0 >> 2) ^ (e0 >> 7) ^ (e1 << 63) ^ (e1 << 62) ^ (e1 << 57);
}

// Absorbs a byte string in 16-byte blocks, the last one zero-padded.
void ghash_blocks(const tw_gcm_ctx *c, uint8_t y[16], const uint8_t *p, size_t n) {
  const size_t whole = n / 16;
  if (c->hw) {
    if (whole) tw_ghash_hw(y, c->htab, p, whole);
  } else if (whole) {
    u64 yh = be64(y), yl = be64(y + 8);
    for (size_t i = 0; i < whole; i++) {
      yh ^= be64(p + 16 * i);
      yl ^= be64(p + 16 * i + 8);
      gf_mul(yh, yl, c);
    }
    put64(y, yh);
    put64(y + 8, yl);
  }
  p += 16 * whole;
  n -= 16 * whole;
  if (n > 0) {
    uint8_t last[16] = {0};
    memcpy(last, p, n);
    ghash_blocks(c, y, last, 16);
  }
}

// Counter-mode pass with the blocks iv || 2, iv || 3, ...
void gcm_crypt(const tw_gcm_ctx *c, uint8_t *d, size_t n) { tw_aes_ctr32_xor(&c->aes, c->iv, 2, d, n); }

void gcm_tag(const tw_gcm_ctx *c, const uint8_t *aad, size_t aadlen, const uint8_t *ct,
             size_t n, uint8_t tag[16]) {
  uint8_t y[16] = {0};
  ghash_blocks(c, y, aad, aadlen);
  ghash_blocks(c, y, ct, n);
  uint8_t lens[16];
  put64(lens, (u64)aadlen * 8);
  put64(lens + 8, (u64)n * 8);
  ghash_blocks(c, y, lens, 16);
  uint8_t j0[16];
  memcpy(j0, c->iv, 12);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  tw_aes_encrypt(&c->aes, j0, tag);
  for (int i = 0; i < 16; i++) tag[i] ^= y[i];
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
  c->Hrh = rev64(c->Hh);
  c->Hrl = rev64(c->Hl);
  c->hw = (tw_cpu_features() & TW_CPU_CLMUL) ? 1 : 0;
  if (c->hw)
    tw_ghash_hw_init(h, c->htab);
  else
    memset(c->htab, 0, sizeof c->htab);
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
