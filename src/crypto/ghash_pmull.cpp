// GHASH with the ARMv8 PMULL/PMULL2 instructions: built with
// -march=armv8-a+crypto for this file only and entered only when the kernel
// reports HWCAP_PMULL.
//
// Blocks are byte-reversed into 128-bit integers (x^0 in the top bit), so the
// carry-less product shifted left once holds the field product's low half in
// its upper 128 bits and the part to fold, E, in the lower 128: E * x^128 =
// E * (1 + x + x^2 + x^7), multiplying by x being a right shift. Eight blocks
// share one reduction: Y = (Y + X1) H^8 + X2 H^7 + ... + X8 H.
#include "crypto/crypto_accel.h"

#if defined(TW_ACCEL_ARMV8)
#include <arm_neon.h>

namespace {

using u128 = uint64x2_t;  // lane 0 the low 64 bits

inline u128 load_rev(const uint8_t *p) {
  const uint8x16_t r = vrev64q_u8(vld1q_u8(p));
  return vreinterpretq_u64_u8(vextq_u8(r, r, 8));
}
inline void store_rev(uint8_t *p, u128 x) {
  const uint8x16_t r = vrev64q_u8(vreinterpretq_u8_u64(x));
  vst1q_u8(p, vextq_u8(r, r, 8));
}

inline u128 zero() { return vdupq_n_u64(0); }
// x << 64 and x >> 64 as 128-bit integers.
inline u128 up64(u128 x) { return vcombine_u64(vdup_n_u64(0), vget_low_u64(x)); }
inline u128 down64(u128 x) { return vcombine_u64(vget_high_u64(x), vdup_n_u64(0)); }

inline u128 pmull_lo(u128 a, u128 b) {
  return vreinterpretq_u64_p128(
      vmull_p64((poly64_t)vgetq_lane_u64(a, 0), (poly64_t)vgetq_lane_u64(b, 0)));
}
inline u128 pmull_hi(u128 a, u128 b) {
  return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

// b's two halves XORed, in both lanes: the third Karatsuba factor.
inline u128 halves(u128 b) { return veorq_u64(b, vextq_u64(b, b, 1)); }

// Sums of the products' low, Karatsuba middle and high parts; the middle
// still holds lo + hi until reduce() takes them out (all three are sums over
// the blocks, and the correction is linear, so once per group is enough).
struct wide {
  u128 lo = zero(), mid = zero(), hi = zero();
};

// Three multiplies per block instead of four: a0 b1 + a1 b0 =
// (a0 + a1)(b0 + b1) + a0 b0 + a1 b1. bk is halves(b), kept with the powers.
inline void mul_acc(wide &w, u128 a, u128 b, u128 bk) {
  w.lo = veorq_u64(w.lo, pmull_lo(a, b));
  w.hi = veorq_u64(w.hi, pmull_hi(a, b));
  w.mid = veorq_u64(w.mid, pmull_lo(halves(a), bk));
}

// 128-bit right shift by K (0 < K < 64) of x.
template <int K>
inline u128 shr128(u128 x) {
  return veorq_u64(vshrq_n_u64(x, K), vshlq_n_u64(down64(x), 64 - K));
}

inline u128 reduce(const wide &w) {
  const u128 mid = veorq_u64(w.mid, veorq_u64(w.lo, w.hi));
  u128 lo = veorq_u64(w.lo, up64(mid));
  u128 hi = veorq_u64(w.hi, down64(mid));
  // hi:lo <<= 1
  const u128 clo = vshrq_n_u64(lo, 63), chi = vshrq_n_u64(hi, 63);
  lo = vorrq_u64(vshlq_n_u64(lo, 1), up64(clo));
  hi = vorrq_u64(vorrq_u64(vshlq_n_u64(hi, 1), up64(chi)), down64(clo));
  // Fold the bits x, x^2 and x^7 push out of E back into its top word.
  const u128 o = veorq_u64(veorq_u64(vshlq_n_u64(lo, 63), vshlq_n_u64(lo, 62)), vshlq_n_u64(lo, 57));
  const u128 e = veorq_u64(lo, up64(o));
  u128 r = veorq_u64(hi, e);
  r = veorq_u64(r, shr128<1>(e));
  r = veorq_u64(r, shr128<2>(e));
  return veorq_u64(r, shr128<7>(e));
}

inline u128 gf_mul(u128 a, u128 b) {
  wide w;
  mul_acc(w, a, b, halves(b));
  return reduce(w);
}

}  // namespace

void tw_ghash_hw_init(const uint8_t h[16], uint8_t htab[128]) {
  const u128 H = load_rev(h);
  u128 p = H;
  for (int i = 0; i < 8; i++) {
    vst1q_u64(reinterpret_cast<uint64_t *>(htab + 16 * i), p);
    p = gf_mul(p, H);
  }
}

void tw_ghash_hw(uint8_t y[16], const uint8_t *htab, const uint8_t *p, size_t nblocks) {
  u128 hp[8], hk[8];
  for (int i = 0; i < 8; i++) {
    hp[i] = vld1q_u64(reinterpret_cast<const uint64_t *>(htab + 16 * i));
    hk[i] = halves(hp[i]);
  }
  u128 Y = load_rev(y);
  while (nblocks >= 8) {
    wide w;
    mul_acc(w, veorq_u64(Y, load_rev(p)), hp[7], hk[7]);
    for (int i = 1; i < 8; i++) mul_acc(w, load_rev(p + 16 * i), hp[7 - i], hk[7 - i]);
    Y = reduce(w);
    p += 128;
    nblocks -= 8;
  }
  while (nblocks > 0) {
    wide w;
    mul_acc(w, veorq_u64(Y, load_rev(p)), hp[0], hk[0]);
    Y = reduce(w);
    p += 16;
    nblocks--;
  }
  store_rev(y, Y);
}

#endif  // defined(TW_ACCEL_ARMV8)
