// P-256, P-384 and P-521: Montgomery field and scalar arithmetic, complete
// projective point formulas, fixed-window scalar multiplication, ECDH and
// ECDSA. See crypto_ec.h for the interface and the constant-time rules.
#include "crypto/crypto_ec.h"

#include <cstring>
#if defined(__x86_64__) && !defined(TW_BN_LIMB32)
#include <x86intrin.h>
#endif

#include "crypto/crypto.h"
#include "crypto/crypto_ct.h"
#include "crypto/crypto_mont.h"

namespace {

using limb = tw_limb;
#if defined(__SIZEOF_INT128__) && !defined(TW_BN_LIMB32)
using dlimb = unsigned __int128;
#else
using dlimb = uint64_t;
#endif
constexpr int W = TW_LIMB_BITS;
constexpr int LIMB_BYTES = (int)sizeof(limb);

// All ones when x is zero, else zero; no branch.
inline limb mask_zero(limb x) { return (limb)(((x | (0 - x)) >> (W - 1)) - 1); }

// Add and subtract with a carry or borrow bit in and out. On x86-64 the
// compiler turns the intrinsics into adc/sbb chains, which it does not do
// for the double-width sums of the portable form.
#if defined(__x86_64__) && !defined(TW_BN_LIMB32)
using carry_t = unsigned char;
inline limb add_c(limb a, limb b, carry_t &c) {
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  return (limb)r;
}
inline limb sub_b(limb a, limb b, carry_t &br) {
  unsigned long long r;
  br = _subborrow_u64(br, a, b, &r);
  return (limb)r;
}
#else
using carry_t = limb;
inline limb add_c(limb a, limb b, carry_t &c) {
  const dlimb x = (dlimb)a + b + c;
  c = (limb)(x >> W);
  return (limb)x;
}
inline limb sub_b(limb a, limb b, carry_t &br) {
  const dlimb x = (dlimb)a - b - br;
  br = (limb)(x >> W) & 1;
  return (limb)x;
}
#endif

// ---- limb strings --------------------------------------------------------

// v (k limbs) = the n big-endian bytes at be (8n <= k * W).
void limbs_from_be(limb *v, int k, const uint8_t *be, size_t n) {
  std::memset(v, 0, sizeof(limb) * (size_t)k);
  for (size_t i = 0; i < n; i++) v[i / LIMB_BYTES] |= (limb)be[n - 1 - i] << (8 * (i % LIMB_BYTES));
}

// The low n bytes of v, big-endian.
void limbs_to_be(const limb *v, uint8_t *be, size_t n) {
  for (size_t i = 0; i < n; i++) be[n - 1 - i] = (uint8_t)(v[i / LIMB_BYTES] >> (8 * (i % LIMB_BYTES)));
}

// r = a - b over K limbs; returns the borrow as a mask (all ones when a < b).
template <int K>
inline limb sub_borrow(limb *r, const limb *a, const limb *b) {
  carry_t br = 0;
  for (int i = 0; i < K; i++) r[i] = sub_b(a[i], b[i], br);
  return 0 - (limb)br;
}

// All ones when the K limbs of a are all zero.
template <int K>
limb mask_all_zero(const limb *a) {
  limb acc = 0;
  for (int i = 0; i < K; i++) acc |= a[i];
  return mask_zero(acc);
}

// A value the caller may branch on although it came from secrets: the
// function's result is public by design.
inline limb declassified(limb m) {
  tw_ct_declassify(&m, sizeof m);
  return m;
}

// ---- arithmetic modulo an odd modulus, Montgomery form ---------------------

template <int K>
struct modulus {
  limb m[K];
  limb r2[K];   // R^2 mod m, R = 2^(W * K)
  limb one[K];  // R mod m: 1 in Montgomery form
  limb e2[K];   // m - 2: the inversion exponent (Fermat)
  limb minv;    // -m^-1 mod 2^W
  int e2_bits;  // bit length of e2
  // m = 2^bits - 1 (P-521's p): products are reduced by folding the high
  // half onto the low one, and R is 1, so "Montgomery form" is the number.
  bool mersenne;
  // m is P-256's p on 64-bit limbs: its limbs are 2^64 - 1, 2^32 - 1, 0 and
  // 2^64 - 2^32 + 1, and -m^-1 mod 2^64 is 1, so each reduction step is
  // shifts, additions and a single product.
  bool p256;
  int bits;
};

// r = t mod m for t < 2m given as K limbs plus the carry limb `top`.
template <int K>
void final_sub(limb *r, const limb *t, limb top, const modulus<K> &M) {
  limb u[K];
  const limb below = sub_borrow<K>(u, t, M.m);
  // Keep t only when it had no carry and was below m.
  const limb keep = mask_zero(top) & below;
  for (int i = 0; i < K; i++) r[i] = (t[i] & keep) | (u[i] & ~keep);
}

template <int K>
void mod_add(limb *r, const limb *a, const limb *b, const modulus<K> &M) {
  limb t[K];
  carry_t c = 0;
  for (int i = 0; i < K; i++) t[i] = add_c(a[i], b[i], c);
  final_sub(r, t, (limb)c, M);
}

template <int K>
void mod_sub(limb *r, const limb *a, const limb *b, const modulus<K> &M) {
  limb t[K];
  const limb under = sub_borrow<K>(t, a, b);
  carry_t c = 0;
  for (int i = 0; i < K; i++) r[i] = add_c(t[i], M.m[i] & under, c);
}

// r = t mod m for m = 2^bits - 1 and t (2K limbs) below m^2: its bits from
// `bits` up added to the bits below (2^bits = 1 mod m); the sum is below 2m,
// so one masked subtraction ends it.
template <int K>
void mersenne_fold(limb *r, const limb *t, const modulus<K> &M) {
  const int q = M.bits / W, sh = M.bits % W;  // bits = W * (K - 1) + sh, sh > 0
  limb sum[K];
  limb c = 0;
  for (int i = 0; i < K; i++) {
    const limb hi = (t[q + i] >> sh) | (q + i + 1 < 2 * K ? t[q + i + 1] << (W - sh) : 0);
    const limb lo = i < q ? t[i] : i == q ? t[i] & (((limb)1 << sh) - 1) : 0;
    const dlimb x = (dlimb)lo + hi + c;
    sum[i] = (limb)x;
    c = (limb)(x >> W);
  }
  final_sub(r, sum, c, M);
}

// r = a * b mod m for m = 2^bits - 1 and a, b < m.
template <int K>
void mersenne_mul(limb *r, const limb *a, const limb *b, const modulus<K> &M) {
  limb t[2 * K] = {};
  for (int i = 0; i < K; i++) {
    limb c = 0;
    const limb bi = b[i];
    for (int j = 0; j < K; j++) {
      const dlimb x = (dlimb)a[j] * bi + t[i + j] + c;
      t[i + j] = (limb)x;
      c = (limb)(x >> W);
    }
    t[i + K] = c;
  }
  mersenne_fold(r, t, M);
}

#if defined(__SIZEOF_INT128__) && !defined(TW_BN_LIMB32)
// r = a * b * R^-1 mod P-256's p: the interleaved product of mod_mul with
// the reduction step t + t0 * p written out for this p. The low limb gives
// t0 * 2^64 (t0 + t0 * (2^64 - 1)), which with t0 * (2^32 - 1) from the
// next limb makes t0 * 2^32; the third limb of p is zero; the top one takes
// the one product.
void p256_mul(limb *r, const limb *a, const limb *b, const modulus<4> &M) {
  constexpr limb M3 = 0xffffffff00000001ULL;
  limb t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5;
  for (int i = 0; i < 4; i++) {
    // t += a * b[i]: the low halves of the four products in one carry
    // chain, the high halves one limb up in another.
    const limb bi = b[i];
    const dlimb p0 = (dlimb)a[0] * bi, p1 = (dlimb)a[1] * bi, p2 = (dlimb)a[2] * bi, p3 = (dlimb)a[3] * bi;
    carry_t c = 0;
    t0 = add_c(t0, (limb)p0, c);
    t1 = add_c(t1, (limb)p1, c);
    t2 = add_c(t2, (limb)p2, c);
    t3 = add_c(t3, (limb)p3, c);
    t4 = add_c(t4, 0, c);
    t5 = (limb)c;
    c = 0;
    t1 = add_c(t1, (limb)(p0 >> W), c);
    t2 = add_c(t2, (limb)(p1 >> W), c);
    t3 = add_c(t3, (limb)(p2 >> W), c);
    t4 = add_c(t4, (limb)(p3 >> W), c);
    t5 += (limb)c;
    // t += t0 * p, which clears t0.
    const limb u = t0;
    const dlimb y = (dlimb)u * M3;
    c = 0;
    t1 = add_c(t1, u << 32, c);
    t2 = add_c(t2, u >> 32, c);
    t3 = add_c(t3, (limb)y, c);
    t4 = add_c(t4, (limb)(y >> W), c);
    t5 += (limb)c;
    t0 = t1;
    t1 = t2;
    t2 = t3;
    t3 = t4;
    t4 = t5;
  }
  const limb t[4] = {t0, t1, t2, t3};
  final_sub(r, t, t4, M);
}
#endif

// r = a * b * R^-1 mod m for a, b < m, multiplication and reduction
// interleaved a limb of b at a time; r may be a or b.
template <int K>
void mod_mul(limb *r, const limb *a, const limb *b, const modulus<K> &M) {
  if (M.mersenne) {
    mersenne_mul(r, a, b, M);
    return;
  }
#if defined(__SIZEOF_INT128__) && !defined(TW_BN_LIMB32)
  if constexpr (K == 4) {
    if (M.p256) {
      p256_mul(r, a, b, M);
      return;
    }
  }
#endif
  limb t[K + 2] = {};
  for (int i = 0; i < K; i++) {
    limb c = 0;
    const limb bi = b[i];
    for (int j = 0; j < K; j++) {
      const dlimb x = (dlimb)a[j] * bi + t[j] + c;
      t[j] = (limb)x;
      c = (limb)(x >> W);
    }
    dlimb x = (dlimb)t[K] + c;
    t[K] = (limb)x;
    t[K + 1] = (limb)(x >> W);
    const limb u = t[0] * M.minv;
    x = (dlimb)u * M.m[0] + t[0];  // the low limb becomes zero
    c = (limb)(x >> W);
    for (int j = 1; j < K; j++) {
      x = (dlimb)u * M.m[j] + t[j] + c;
      t[j - 1] = (limb)x;
      c = (limb)(x >> W);
    }
    x = (dlimb)t[K] + c;
    t[K - 1] = (limb)x;
    t[K] = t[K + 1] + (limb)(x >> W);
  }
  final_sub(r, t, t[K], M);
}

// r = a^2: for P-521 a product specialised for a square (each cross product
// once) before the fold.
template <int K>
void mod_sqr(limb *r, const limb *a, const modulus<K> &M) {
  if (M.mersenne) {
    limb t[2 * K];
    tw_limb_sqr(t, a, K);
    mersenne_fold(r, t, M);
    return;
  }
  // P-256's interleaved product is faster than a square and a separate
  // reduction, so it serves for squares too.
  mod_mul(r, a, a, M);
}

// r = a^-1 in Montgomery form for a in Montgomery form, as a^(m-2) (m
// prime). The exponent is public, so a sliding window over its bits may
// steer the loop and pick the table entry; only a is secret, and it is never
// a branch or an index. 0 maps to 0.
template <int K>
void mod_inv(limb *r, const limb *a, const modulus<K> &M) {
  constexpr int WIN = 5;
  limb odd[1 << (WIN - 1)][K];  // a^1, a^3, ..., a^(2^WIN - 1)
  limb acc[K];
  std::memcpy(odd[0], a, sizeof odd[0]);
  mod_sqr(acc, a, M);
  for (int j = 1; j < (1 << (WIN - 1)); j++) mod_mul(odd[j], odd[j - 1], acc, M);
  const auto bit = [&](int i) { return (int)((M.e2[i / W] >> (i % W)) & 1); };
  bool started = false;
  for (int i = M.e2_bits - 1; i >= 0;) {
    if (!bit(i)) {
      mod_sqr(acc, acc, M);
      i--;
      continue;
    }
    // The longest window of at most WIN bits from i down that ends in a one.
    int lo = i - WIN + 1 < 0 ? 0 : i - WIN + 1;
    while (!bit(lo)) lo++;
    int val = 0;
    for (int j = i; j >= lo; j--) val = 2 * val + bit(j);
    if (started) {
      for (int j = i; j >= lo; j--) mod_sqr(acc, acc, M);
      mod_mul(acc, acc, odd[val >> 1], M);
    } else {
      std::memcpy(acc, odd[val >> 1], sizeof acc);
      started = true;
    }
    i = lo - 1;
  }
  std::memcpy(r, acc, sizeof acc);
  tw_wipe(acc, sizeof acc);
  tw_wipe(odd, sizeof odd);
}

// r = a in Montgomery form (a < m), and back.
template <int K>
void to_mont(limb *r, const limb *a, const modulus<K> &M) {
  mod_mul(r, a, M.r2, M);
}
template <int K>
void from_mont(limb *r, const limb *a, const modulus<K> &M) {
  limb one[K] = {1};
  mod_mul(r, a, one, M);
}

int hex_nibble(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return ch - 'A' + 10;
}

// v (K limbs) = the value of a constant hex string.
template <int K>
void limbs_from_hex(limb *v, const char *hex) {
  std::memset(v, 0, sizeof(limb) * K);
  const size_t n = std::strlen(hex);
  for (size_t i = 0; i < n; i++) {
    const size_t bit = 4 * (n - 1 - i);
    v[bit / W] |= (limb)hex_nibble(hex[i]) << (bit % W);
  }
}

template <int K>
modulus<K> make_modulus(const char *hex, int mbits) {
  modulus<K> M{};
  limbs_from_hex<K>(M.m, hex);
  M.bits = mbits;
  // All ones below `bits`, and bits not a whole number of limbs?
  bool ones = mbits % W != 0;
  for (int i = 0; i < W * K; i++) ones = ones && ((M.m[i / W] >> (i % W)) & 1) == (limb)(i < mbits);
  limb inv = M.m[0];  // Newton: each step doubles the correct low bits
  for (int i = 0; i < 7; i++) inv *= 2 - M.m[0] * inv;
  M.minv = 0 - inv;
  // R mod m and R^2 mod m by doubling 1 modulo m, W * K times each.
  limb v[K] = {1};
  for (int i = 0; i < 2 * W * K; i++) {
    mod_add(v, v, v, M);
    if (i == W * K - 1) std::memcpy(M.one, v, sizeof v);
  }
  std::memcpy(M.r2, v, sizeof v);
#if defined(__SIZEOF_INT128__) && !defined(TW_BN_LIMB32)
  if constexpr (K == 4) {
    constexpr limb P256_P[4] = {0xffffffffffffffffULL, 0x00000000ffffffffULL, 0, 0xffffffff00000001ULL};
    M.p256 = std::memcmp(M.m, P256_P, sizeof P256_P) == 0;
  }
#endif
  if (ones) {
    M.mersenne = true;
    std::memset(M.one, 0, sizeof M.one);
    std::memset(M.r2, 0, sizeof M.r2);
    M.one[0] = M.r2[0] = 1;
  }
  limb two[K] = {2};
  sub_borrow<K>(M.e2, M.m, two);
  int bits = W * K;
  while (bits > 0 && !((M.e2[(bits - 1) / W] >> ((bits - 1) % W)) & 1)) bits--;
  M.e2_bits = bits;
  return M;
}

// ---- curves ----------------------------------------------------------------

// The domain parameters (FIPS 186-4 D.1.2.3-5): y^2 = x^3 - 3x + b over GF(p),
// base point G of prime order n, cofactor 1.
struct curve_hex {
  int bits;
  const char *p, *n, *b, *gx, *gy;
};

constexpr curve_hex P256_HEX = {
    256,
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
};
constexpr curve_hex P384_HEX = {
    384,
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
};
constexpr curve_hex P521_HEX = {
    521,
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffff",
    "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5"
    "d03bb5c9b8899c47aebb6fb71e91386409",
    "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf"
    "073573df883d2c34f1ef451fd46b503f00",
    "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8"
    "de3348b3c1856a429bf97e7e31c2e5bd66",
    "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad07"
    "61353c7086a272c24088be94769fd16650",
};

constexpr int limbs_for(int bits) { return (bits + W - 1) / W; }

// A point in projective coordinates (X : Y : Z), x = X/Z, y = Y/Z, each in
// Montgomery form; the identity is (0 : 1 : 0).
template <int K>
struct point {
  limb x[K], y[K], z[K];
};

template <int K>
struct curve {
  modulus<K> p, n;
  limb b[K];  // Montgomery form
  point<K> g;
  size_t bytes;  // field element and scalar bytes
  int bits;      // bit length of p and of n
  int windows;   // 4-bit windows of a scalar
};

template <int K>
curve<K> make_curve(const curve_hex &h) {
  curve<K> C{};
  C.p = make_modulus<K>(h.p, h.bits);
  C.n = make_modulus<K>(h.n, h.bits);
  limb t[K];
  limbs_from_hex<K>(t, h.b);
  to_mont(C.b, t, C.p);
  limbs_from_hex<K>(t, h.gx);
  to_mont(C.g.x, t, C.p);
  limbs_from_hex<K>(t, h.gy);
  to_mont(C.g.y, t, C.p);
  std::memcpy(C.g.z, C.p.one, sizeof t);
  C.bits = h.bits;
  C.bytes = (size_t)(h.bits + 7) / 8;
  C.windows = (h.bits + 3) / 4;
  return C;
}


// ---- points ------------------------------------------------------------------

template <int K>
void point_identity(point<K> &r, const curve<K> &C) {
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.y, C.p.one, sizeof r.y);
}

// r = a + b for any a, b (equal, opposite or the identity included): the
// complete addition for a = -3 of Renes, Costello and Batina, Algorithm 4.
// r may alias a or b. Kept out of line: inlined at each of its call sites
// its temporaries would add up to frames past the library's stack bound.
template <int K>
__attribute__((noinline)) void point_add(point<K> &r, const point<K> &a, const point<K> &b, const curve<K> &C) {
  const modulus<K> &M = C.p;
  limb t0[K], t1[K], t2[K], t3[K], t4[K], x3[K], y3[K], z3[K];
  mod_mul(t0, a.x, b.x, M);
  mod_mul(t1, a.y, b.y, M);
  mod_mul(t2, a.z, b.z, M);
  mod_add(t3, a.x, a.y, M);
  mod_add(t4, b.x, b.y, M);
  mod_mul(t3, t3, t4, M);
  mod_add(t4, t0, t1, M);
  mod_sub(t3, t3, t4, M);
  mod_add(t4, a.y, a.z, M);
  mod_add(x3, b.y, b.z, M);
  mod_mul(t4, t4, x3, M);
  mod_add(x3, t1, t2, M);
  mod_sub(t4, t4, x3, M);
  mod_add(x3, a.x, a.z, M);
  mod_add(y3, b.x, b.z, M);
  mod_mul(x3, x3, y3, M);
  mod_add(y3, t0, t2, M);
  mod_sub(y3, x3, y3, M);
  mod_mul(z3, C.b, t2, M);
  mod_sub(x3, y3, z3, M);
  mod_add(z3, x3, x3, M);
  mod_add(x3, x3, z3, M);
  mod_sub(z3, t1, x3, M);
  mod_add(x3, t1, x3, M);
  mod_mul(y3, C.b, y3, M);
  mod_add(t1, t2, t2, M);
  mod_add(t2, t1, t2, M);
  mod_sub(y3, y3, t2, M);
  mod_sub(y3, y3, t0, M);
  mod_add(t1, y3, y3, M);
  mod_add(y3, t1, y3, M);
  mod_add(t1, t0, t0, M);
  mod_add(t0, t1, t0, M);
  mod_sub(t0, t0, t2, M);
  mod_mul(t1, t4, y3, M);
  mod_mul(t2, t0, y3, M);
  mod_mul(y3, x3, z3, M);
  mod_add(y3, y3, t2, M);
  mod_mul(x3, t3, x3, M);
  mod_sub(x3, x3, t1, M);
  mod_mul(z3, t4, z3, M);
  mod_mul(t1, t3, t0, M);
  mod_add(z3, z3, t1, M);
  std::memcpy(r.x, x3, sizeof x3);
  std::memcpy(r.y, y3, sizeof y3);
  std::memcpy(r.z, z3, sizeof z3);
}

// r = 2a for any a: the exception-free doubling for a = -3, Algorithm 6 of
// the same paper. r may alias a. Out of line, as point_add.
template <int K>
__attribute__((noinline)) void point_dbl(point<K> &r, const point<K> &a, const curve<K> &C) {
  const modulus<K> &M = C.p;
  limb t0[K], t1[K], t2[K], t3[K], x3[K], y3[K], z3[K];
  mod_sqr(t0, a.x, M);
  mod_sqr(t1, a.y, M);
  mod_sqr(t2, a.z, M);
  mod_mul(t3, a.x, a.y, M);
  mod_add(t3, t3, t3, M);
  mod_mul(z3, a.x, a.z, M);
  mod_add(z3, z3, z3, M);
  mod_mul(y3, C.b, t2, M);
  mod_sub(y3, y3, z3, M);
  mod_add(x3, y3, y3, M);
  mod_add(y3, x3, y3, M);
  mod_sub(x3, t1, y3, M);
  mod_add(y3, t1, y3, M);
  mod_mul(y3, x3, y3, M);
  mod_mul(x3, x3, t3, M);
  mod_add(t3, t2, t2, M);
  mod_add(t2, t2, t3, M);
  mod_mul(z3, C.b, z3, M);
  mod_sub(z3, z3, t2, M);
  mod_sub(z3, z3, t0, M);
  mod_add(t3, z3, z3, M);
  mod_add(z3, z3, t3, M);
  mod_add(t3, t0, t0, M);
  mod_add(t0, t3, t0, M);
  mod_sub(t0, t0, t2, M);
  mod_mul(t0, t0, z3, M);
  mod_add(y3, y3, t0, M);
  mod_mul(t0, a.y, a.z, M);
  mod_add(t0, t0, t0, M);
  mod_mul(z3, t0, z3, M);
  mod_sub(x3, x3, z3, M);
  mod_mul(z3, t0, t1, M);
  mod_add(z3, z3, z3, M);
  mod_add(z3, z3, z3, M);
  std::memcpy(r.x, x3, sizeof x3);
  std::memcpy(r.y, y3, sizeof y3);
  std::memcpy(r.z, z3, sizeof z3);
}

// out = table[idx] for idx in 0..N-1, reading every entry under a mask so
// that neither a branch nor an address depends on idx.
template <int K, int N = 16>
void point_select(point<K> &out, const point<K> *table, limb idx) {
  constexpr int n = 3 * K;
  limb acc[n] = {};
  for (limb i = 0; i < (limb)N; i++) {
    const limb m = mask_zero(i ^ idx);
    const limb *e = table[i].x;  // x, y and z lie one after another
    for (int j = 0; j < n; j++) acc[j] |= e[j] & m;
  }
  std::memcpy(out.x, acc, sizeof out.x);
  std::memcpy(out.y, acc + K, sizeof out.y);
  std::memcpy(out.z, acc + 2 * K, sizeof out.z);
}
static_assert(sizeof(point<4>) == 3 * 4 * sizeof(limb), "a point is its three coordinates, packed");

// The 4-bit window w of scalar k (window positions are public; limbs hold a
// whole number of windows).
template <int K>
limb window_of(const limb *k, int w) {
  const int bit = 4 * w;
  return (k[bit / W] >> (bit % W)) & 15;
}

// The multiples 0..15 of p.
template <int K>
void window_table(point<K> *t, const point<K> &p, const curve<K> &C) {
  point_identity(t[0], C);
  t[1] = p;
  for (int i = 2; i < 16; i++) {
    if (i % 2 == 0)
      point_dbl(t[i], t[i / 2], C);
    else
      point_add(t[i], t[i - 1], p, C);
  }
}

// ---- the variable-base ladder, in Jacobian coordinates -----------------------
// x = X / Z^2, y = Y / Z^3, the identity has Z = 0. Doubling here costs 3
// products and 5 squares in place of the complete formula's 13 products, and
// the ladder is five doublings to one addition. The addition is made complete
// by masked selection for an identity operand; its one other exception, two
// equal operands, cannot arise for a secret scalar (see scalar_mul), and for
// the public scalars of a verification it is handed to the doubling by a
// branch.

// r = 2a (dbl-2001-b for a = -3); the identity stays the identity. r may
// alias a.
template <int K>
__attribute__((noinline)) void jac_dbl(point<K> &r, const point<K> &a, const curve<K> &C) {
  const modulus<K> &M = C.p;
  limb delta[K], gamma[K], beta[K], alpha[K], t[K], x3[K], y3[K], z3[K];
  mod_sqr(delta, a.z, M);
  mod_sqr(gamma, a.y, M);
  mod_mul(beta, a.x, gamma, M);
  mod_sub(t, a.x, delta, M);
  mod_add(alpha, a.x, delta, M);
  mod_mul(alpha, t, alpha, M);
  mod_add(t, alpha, alpha, M);
  mod_add(alpha, t, alpha, M);  // 3 (x - delta)(x + delta)
  mod_add(beta, beta, beta, M);
  mod_add(beta, beta, beta, M);  // 4 beta
  mod_sqr(x3, alpha, M);
  mod_sub(x3, x3, beta, M);
  mod_sub(x3, x3, beta, M);  // alpha^2 - 8 beta
  mod_add(z3, a.y, a.z, M);
  mod_sqr(z3, z3, M);
  mod_sub(z3, z3, gamma, M);
  mod_sub(z3, z3, delta, M);
  mod_sub(t, beta, x3, M);
  mod_mul(y3, alpha, t, M);
  mod_sqr(gamma, gamma, M);
  mod_add(gamma, gamma, gamma, M);
  mod_add(gamma, gamma, gamma, M);
  mod_add(gamma, gamma, gamma, M);  // 8 gamma^2
  mod_sub(y3, y3, gamma, M);
  std::memcpy(r.x, x3, sizeof x3);
  std::memcpy(r.y, y3, sizeof y3);
  std::memcpy(r.z, z3, sizeof z3);
}

// r = a + b (add-2007-bl), an identity operand taken by masked selection.
// With `check_equal` (public operands only) equal operands go to jac_dbl.
// r may alias a or b.
template <int K>
__attribute__((noinline)) void jac_add(point<K> &r, const point<K> &a, const point<K> &b, const curve<K> &C,
                                       bool check_equal) {
  const modulus<K> &M = C.p;
  limb z1z1[K], z2z2[K], u1[K], u2[K], s1[K], s2[K], h[K], i[K], j[K], rr[K], v[K];
  point<K> sum;
  mod_sqr(z1z1, a.z, M);
  mod_sqr(z2z2, b.z, M);
  mod_mul(u1, a.x, z2z2, M);
  mod_mul(u2, b.x, z1z1, M);
  mod_mul(s1, a.y, b.z, M);
  mod_mul(s1, s1, z2z2, M);
  mod_mul(s2, b.y, a.z, M);
  mod_mul(s2, s2, z1z1, M);
  mod_sub(h, u2, u1, M);
  mod_add(i, h, h, M);
  mod_sqr(i, i, M);
  mod_mul(j, h, i, M);
  mod_sub(rr, s2, s1, M);
  mod_add(rr, rr, rr, M);
  mod_mul(v, u1, i, M);
  mod_sqr(sum.x, rr, M);
  mod_sub(sum.x, sum.x, j, M);
  mod_sub(sum.x, sum.x, v, M);
  mod_sub(sum.x, sum.x, v, M);
  mod_sub(sum.y, v, sum.x, M);
  mod_mul(sum.y, rr, sum.y, M);
  mod_mul(s1, s1, j, M);
  mod_add(s1, s1, s1, M);
  mod_sub(sum.y, sum.y, s1, M);
  mod_add(sum.z, a.z, b.z, M);
  mod_sqr(sum.z, sum.z, M);
  mod_sub(sum.z, sum.z, z1z1, M);
  mod_sub(sum.z, sum.z, z2z2, M);
  mod_mul(sum.z, sum.z, h, M);
  const limb inf_a = mask_all_zero<K>(a.z), inf_b = mask_all_zero<K>(b.z);
  if (check_equal && !inf_a && !inf_b && mask_all_zero<K>(h) && mask_all_zero<K>(rr)) {
    jac_dbl(r, a, C);
    return;
  }
  // a when b is the identity, b when a is, else the sum.
  const limb *pa = a.x, *pb = b.x;
  limb *ps = sum.x;
  for (int n = 0; n < 3 * K; n++) {
    const limb pick = (pa[n] & inf_b) | (ps[n] & ~inf_b);
    ps[n] = (pb[n] & inf_a) | (pick & ~inf_a);
  }
  r = sum;
}

// r = a from Jacobian coordinates in the projective ones of the rest of this
// file: (X Z, Y, Z^3), which keeps x = X / Z^2 and y = Y / Z^3.
template <int K>
void jac_to_proj(point<K> &r, const point<K> &a, const curve<K> &C) {
  limb z2[K];
  mod_mul(r.x, a.x, a.z, C.p);
  std::memcpy(r.y, a.y, sizeof r.y);
  mod_sqr(z2, a.z, C.p);
  mod_mul(r.z, z2, a.z, C.p);
  tw_wipe(z2, sizeof z2);
}

// The multiples 0..16 of p (given with Z = 1) in Jacobian coordinates. No
// addition here meets equal operands: i * p differs from p for i = 2..16.
template <int K>
void jac_table17(point<K> *t, const point<K> &p, const curve<K> &C) {
  std::memcpy(t[0].x, C.p.one, sizeof t[0].x);
  std::memcpy(t[0].y, C.p.one, sizeof t[0].y);
  std::memset(t[0].z, 0, sizeof t[0].z);
  t[1] = p;
  for (int i = 2; i <= 16; i++) {
    if (i % 2 == 0)
      jac_dbl(t[i], t[i / 2], C);
    else
      jac_add(t[i], t[i - 1], p, C, false);
  }
}

// The `len` bits of k (K limbs) from bit `pos` up; bits below 0 and above
// the limbs read as zero. The position is public.
template <int K>
limb bits_at(const limb *k, int pos, int len) {
  limb v = 0;
  for (int i = 0; i < len; i++) {
    const int b = pos + i;
    if (b >= 0 && b < K * W) v |= ((k[b / W] >> (b % W)) & 1) << i;
  }
  return v;
}

// y = -y mod p where mask is all ones; y unchanged where it is zero.
template <int K>
void cond_negate_y(point<K> &pt, limb mask, const curve<K> &C) {
  const limb zero[K] = {};
  limb ny[K];
  mod_sub(ny, zero, pt.y, C.p);
  for (int i = 0; i < K; i++) pt.y[i] = (ny[i] & mask) | (pt.y[i] & ~mask);
}

// r = k * p for a secret scalar k in [1, n-1] and a point p with Z = 1, in
// the projective coordinates of the rest of this file (X Z, Y, Z^3).
//
// k is first replaced by n - k when that is smaller (and the result negated
// at the end), so the scalar is below n/2. It is then written in signed
// 5-bit digits d in [-16, 16] (Booth's recoding of each 6-bit window), and
// each window costs five doublings, a masked read of |d| * p from 17 entries,
// a masked negation and one addition. The accumulator before an addition is
// m * p for a multiple m of 32 with 0 <= m <= k + 32 < n/2 + 32, so m = +-d
// mod n only for m = d = 0: the only equal operands possible are two
// identities, which the addition's masked selection handles. (Without the
// swap, keys just below n would meet equal operands in the last window.)
template <int K>
void scalar_mul(point<K> &r, const point<K> &p, const limb *k, const curve<K> &C) {
  constexpr int WB = 5;
  limb kk[K], nk[K], t[K];
  sub_borrow<K>(nk, C.n.m, k);
  const limb flip = sub_borrow<K>(t, nk, k);  // n - k < k
  for (int i = 0; i < K; i++) kk[i] = (nk[i] & flip) | (k[i] & ~flip);
  point<K> table[17], sel, acc;
  jac_table17(table, p, C);
  acc = table[0];
  const int windows = (C.bits + WB) / WB;  // room for the sign bit above the top digit
  for (int w = windows - 1; w >= 0; w--) {
    if (w != windows - 1)
      for (int i = 0; i < WB; i++) jac_dbl(acc, acc, C);
    const limb bits = bits_at<K>(kk, WB * w - 1, WB + 1);
    const limb neg = 0 - (bits >> WB);
    const limb v = (bits >> 1) + (bits & 1);  // 0..32
    const limb mag = (v & ~neg) | (((limb)(1 << WB) - v) & neg);
    point_select<K, 17>(sel, table, mag);
    cond_negate_y(sel, neg, C);
    jac_add(acc, acc, sel, C, false);
  }
  cond_negate_y(acc, flip, C);
  jac_to_proj(r, acc, C);
  tw_wipe(table, sizeof table);
  tw_wipe(&sel, sizeof sel);
  tw_wipe(&acc, sizeof acc);
  tw_wipe(kk, sizeof kk);
  tw_wipe(nk, sizeof nk);
  tw_wipe(t, sizeof t);
}

// ---- verification: public scalars, variable time ------------------------------
// Every input of a verification is public, so its double multiplication may
// branch on the scalars: interleaved width-w NAFs (Solinas; Hankerson,
// Menezes and Vanstone, Algorithm 3.51) skip the zero digits and read the odd
// multiples directly. Never use these for a secret scalar.

constexpr int NAF_G = 7;  // digits of u1 (G's odd multiples are built once)
constexpr int NAF_Q = 5;  // digits of u2 (Q's are built per call)

// The odd multiples p, 3p, ..., (2n - 1)p in Jacobian coordinates.
template <int K>
void jac_odd_multiples(point<K> *t, int n, const point<K> &p, const curve<K> &C) {
  point<K> twice;
  jac_dbl(twice, p, C);
  t[0] = p;
  for (int i = 1; i < n; i++) jac_add(t[i], t[i - 1], twice, C, true);
}

// The width-w NAF of k (K limbs): digits[i] is 0 or odd with |digits[i]| <
// 2^(w-1), k = sum digits[i] 2^i. Returns the number of digits.
template <int K>
int naf_digits(int8_t *digits, int ndigits, const limb *k, int w) {
  limb v[K + 1];
  std::memcpy(v, k, sizeof(limb) * K);
  v[K] = 0;
  const limb full = (limb)1 << w, mask = full - 1;
  int n = 0;
  for (; n < ndigits && !declassified(mask_all_zero<K + 1>(v)); n++) {
    int d = 0;
    if (v[0] & 1) {
      d = (int)(v[0] & mask);
      if (d >= (int)(full >> 1)) d -= (int)full;
      // v -= d
      limb c = 0;
      if (d > 0) {
        dlimb x = (dlimb)v[0] - (limb)d;
        v[0] = (limb)x;
        c = (limb)(x >> W) & 1;
        for (int i = 1; i <= K && c; i++) c = v[i]-- == 0;
      } else {
        dlimb x = (dlimb)v[0] + (limb)(-d);
        v[0] = (limb)x;
        c = (limb)(x >> W);
        for (int i = 1; i <= K && c; i++) c = ++v[i] == 0;
      }
    }
    digits[n] = (int8_t)d;
    for (int i = 0; i < K; i++) v[i] = (v[i] >> 1) | (v[i + 1] << (W - 1));
    v[K] >>= 1;
  }
  return n;
}

// acc += digit * table (odd multiples), for a public digit.
template <int K>
void jac_add_digit(point<K> &acc, const point<K> *table, int digit, const curve<K> &C) {
  if (digit > 0) {
    jac_add(acc, acc, table[digit >> 1], C, true);
  } else if (digit < 0) {
    point<K> neg = table[(-digit) >> 1];
    const limb zero[K] = {};
    mod_sub(neg.y, zero, neg.y, C.p);
    jac_add(acc, acc, neg, C, true);
  }
}

// r = u1 * G + u2 * q for public scalars, in the projective coordinates of
// the rest of this file.
template <int K>
void verify_mul(point<K> &r, const point<K> *g_odd, const limb *u1, const point<K> &q, const limb *u2,
                const curve<K> &C) {
  constexpr int ND = K * W + 1;
  int8_t d1[ND], d2[ND];
  const int n1 = naf_digits<K>(d1, ND, u1, NAF_G), n2 = naf_digits<K>(d2, ND, u2, NAF_Q);
  point<K> q_odd[1 << (NAF_Q - 2)], acc;
  jac_odd_multiples(q_odd, 1 << (NAF_Q - 2), q, C);
  std::memcpy(acc.x, C.p.one, sizeof acc.x);
  std::memcpy(acc.y, C.p.one, sizeof acc.y);
  std::memset(acc.z, 0, sizeof acc.z);
  bool started = false;
  for (int i = (n1 > n2 ? n1 : n2) - 1; i >= 0; i--) {
    if (started) jac_dbl(acc, acc, C);
    const int a = i < n1 ? d1[i] : 0, b = i < n2 ? d2[i] : 0;
    jac_add_digit(acc, g_odd, a, C);
    jac_add_digit(acc, q_odd, b, C);
    started = started || a || b;
  }
  jac_to_proj(r, acc, C);
}

// The fixed-base table: for each 4-bit window w, the multiples 0..15 of
// 16^w * G in affine form (Z = 1; the identity entry is (0 : 1 : 0)), so that
// k * G is one masked read and one mixed addition per window and no
// doubling. Built once per curve on first use; read only afterwards.
template <int K>
struct base_table {
  static constexpr int WINDOWS = (K * W) / 4;  // enough for any scalar of K limbs
  point<K> t[WINDOWS][16];
};

template <int K>
void base_table_fill(base_table<K> &bt, const curve<K> &C) {
  point<K> base = C.g;
  for (int w = 0; w < C.windows; w++) {
    point_identity(bt.t[w][0], C);
    bt.t[w][1] = base;
    for (int j = 2; j < 16; j++) point_add(bt.t[w][j], bt.t[w][j - 1], base, C);
    for (int i = 0; i < 4; i++) point_dbl(base, base, C);
    // To affine form with one inversion for the window (Montgomery's trick):
    // no entry but the first is the identity, as j * 16^w is not a multiple
    // of the prime n.
    limb prefix[16][K], inv[K], zi[K];
    std::memcpy(prefix[1], bt.t[w][1].z, sizeof prefix[1]);
    for (int j = 2; j < 16; j++) mod_mul(prefix[j], prefix[j - 1], bt.t[w][j].z, C.p);
    mod_inv(inv, prefix[15], C.p);
    for (int j = 15; j >= 1; j--) {
      if (j > 1) {
        mod_mul(zi, inv, prefix[j - 1], C.p);
        mod_mul(inv, inv, bt.t[w][j].z, C.p);
      } else {
        std::memcpy(zi, inv, sizeof zi);
      }
      mod_mul(bt.t[w][j].x, bt.t[w][j].x, zi, C.p);
      mod_mul(bt.t[w][j].y, bt.t[w][j].y, zi, C.p);
      std::memcpy(bt.t[w][j].z, C.p.one, sizeof zi);
    }
  }
}

// r = a + b for a in Jacobian coordinates and b affine (Z = 1) or the
// identity (Z = 0), by madd-2007-bl with an identity operand taken by masked
// selection. Equal operands are the formula's one exception; base_mul never
// meets them (see there). r may alias a.
template <int K>
__attribute__((noinline)) void jac_add_affine(point<K> &r, const point<K> &a, const point<K> &b,
                                              const curve<K> &C) {
  const modulus<K> &M = C.p;
  limb z1z1[K], u2[K], s2[K], h[K], hh[K], i[K], j[K], rr[K], v[K];
  point<K> sum;
  mod_sqr(z1z1, a.z, M);
  mod_mul(u2, b.x, z1z1, M);
  mod_mul(s2, b.y, a.z, M);
  mod_mul(s2, s2, z1z1, M);
  mod_sub(h, u2, a.x, M);
  mod_sqr(hh, h, M);
  mod_add(i, hh, hh, M);
  mod_add(i, i, i, M);
  mod_mul(j, h, i, M);
  mod_sub(rr, s2, a.y, M);
  mod_add(rr, rr, rr, M);
  mod_mul(v, a.x, i, M);
  mod_sqr(sum.x, rr, M);
  mod_sub(sum.x, sum.x, j, M);
  mod_sub(sum.x, sum.x, v, M);
  mod_sub(sum.x, sum.x, v, M);
  mod_sub(sum.y, v, sum.x, M);
  mod_mul(sum.y, rr, sum.y, M);
  mod_mul(j, a.y, j, M);
  mod_add(j, j, j, M);
  mod_sub(sum.y, sum.y, j, M);
  mod_add(sum.z, a.z, h, M);
  mod_sqr(sum.z, sum.z, M);
  mod_sub(sum.z, sum.z, z1z1, M);
  mod_sub(sum.z, sum.z, hh, M);
  const limb inf_a = mask_all_zero<K>(a.z), inf_b = mask_all_zero<K>(b.z);
  // a when b is the identity, b when a is, else the sum.
  const limb *pa = a.x, *pb = b.x;
  limb *ps = sum.x;
  for (int n = 0; n < 3 * K; n++) {
    const limb pick = (pa[n] & inf_b) | (ps[n] & ~inf_b);
    ps[n] = (pb[n] & inf_a) | (pick & ~inf_a);
  }
  r = sum;
  tw_wipe(&sum, sizeof sum);
}

// r = k * G for a scalar k in [1, n-1], in the projective coordinates of
// the rest of this file. The accumulator before window w is m * G with m <
// 16^w, the addend j * 16^w * G with j * 16^w <= k < n; as both multipliers
// lie in [0, n), the operands are equal only when both are zero, and then
// both are the identity, which the masked selection takes care of.
template <int K>
void base_mul(point<K> &r, const limb *k, const curve<K> &C, const base_table<K> &bt) {
  point<K> acc, sel;
  std::memcpy(acc.x, C.p.one, sizeof acc.x);
  std::memcpy(acc.y, C.p.one, sizeof acc.y);
  std::memset(acc.z, 0, sizeof acc.z);
  for (int w = 0; w < C.windows; w++) {
    point_select(sel, bt.t[w], window_of<K>(k, w));
    jac_add_affine(acc, acc, sel, C);
  }
  jac_to_proj(r, acc, C);
  tw_wipe(&sel, sizeof sel);
  tw_wipe(&acc, sizeof acc);
}

// x and y of p as plain numbers below p; returns the all-ones mask when p is
// the identity (the coordinates are then zero).
template <int K>
limb point_affine(limb *x, limb *y, const point<K> &p, const curve<K> &C) {
  limb zi[K];
  const limb inf = mask_all_zero<K>(p.z);
  mod_inv(zi, p.z, C.p);
  mod_mul(x, p.x, zi, C.p);
  from_mont(x, x, C.p);
  if (y) {
    mod_mul(y, p.y, zi, C.p);
    from_mont(y, y, C.p);
  }
  tw_wipe(zi, sizeof zi);
  return inf;
}

// Decodes and checks an uncompressed point (SEC 1 section 2.3.4 and the
// public-key validation of section 3.2.2.1): 0x04, x and y below p, on the
// curve. The point is public, so the checks may branch.
template <int K>
int point_decode(point<K> &r, const uint8_t *pt, size_t len, const curve<K> &C) {
  if (!pt || len != 1 + 2 * C.bytes || pt[0] != 0x04) return -1;
  limb x[K], y[K], t[K];
  limbs_from_be(x, K, pt + 1, C.bytes);
  limbs_from_be(y, K, pt + 1 + C.bytes, C.bytes);
  if (!sub_borrow<K>(t, x, C.p.m) || !sub_borrow<K>(t, y, C.p.m)) return -1;
  to_mont(r.x, x, C.p);
  to_mont(r.y, y, C.p);
  std::memcpy(r.z, C.p.one, sizeof r.z);
  // y^2 = x^3 - 3x + b
  limb lhs[K], rhs[K];
  mod_sqr(lhs, r.y, C.p);
  mod_sqr(rhs, r.x, C.p);
  mod_mul(rhs, rhs, r.x, C.p);
  mod_sub(rhs, rhs, r.x, C.p);
  mod_sub(rhs, rhs, r.x, C.p);
  mod_sub(rhs, rhs, r.x, C.p);
  mod_add(rhs, rhs, C.b, C.p);
  return std::memcmp(lhs, rhs, sizeof lhs) == 0 ? 0 : -1;
}

template <int K>
void point_encode(uint8_t *out, const point<K> &p, const curve<K> &C) {
  limb x[K], y[K];
  point_affine(x, y, p, C);
  out[0] = 0x04;
  limbs_to_be(x, out + 1, C.bytes);
  limbs_to_be(y, out + 1 + C.bytes, C.bytes);
}

// ---- scalars -------------------------------------------------------------------

// v = the big-endian scalar at be (len bytes; bytes beyond the scalar's
// length must be leading zeros). Returns the all-ones mask when it is in
// [1, n-1]. The value is not branched on, so it may be a secret.
template <int K>
limb scalar_load(limb *v, const uint8_t *be, size_t len, const curve<K> &C) {
  uint8_t extra = 0;
  while (len > C.bytes) {
    extra |= *be++;
    len--;
  }
  limbs_from_be(v, K, be, len);
  limb t[K];
  const limb below = sub_borrow<K>(t, v, C.n.m);
  return below & ~mask_all_zero<K>(v) & mask_zero(extra);
}

// e = the leftmost bits of a digest as a number mod n (FIPS 186-4 section
// 6.4: as many bits as n has).
template <int K>
void digest_scalar(limb *e, const uint8_t *d, size_t dlen, const curve<K> &C) {
  const size_t take = dlen < C.bytes ? dlen : C.bytes;
  limbs_from_be(e, K, d, take);
  const int excess = (int)(8 * take) - C.bits;
  if (excess > 0) {
    for (int i = 0; i < K; i++) {
      const limb hi = i + 1 < K ? e[i + 1] << (W - excess) : 0;
      e[i] = (e[i] >> excess) | hi;
    }
  }
  // e < 2^bits < 2n: one masked subtraction reduces it.
  final_sub(e, e, 0, C.n);
}

// x (a coordinate below p) reduced mod n; p < 2n for these curves.
template <int K>
void coord_mod_n(limb *x, const curve<K> &C) {
  final_sub(x, x, 0, C.n);
}

// Each curve and its fixed-base table are set up once, on first use
// (thread-safe static initialisation), and read only afterwards.
template <int K>
struct curve_set {
  curve<K> c;
  base_table<K> g;
  point<K> g_odd[1 << (NAF_G - 2)];  // G, 3G, ... for verification
};
template <int K>
const curve_set<K> &set_up(const curve_hex &h) {
  // The table is too large for a stack or a reset record: it lives in
  // static storage, filled once.
  static curve_set<K> s;
  static const bool done = [&] {
    s.c = make_curve<K>(h);
    base_table_fill(s.g, s.c);
    jac_odd_multiples(s.g_odd, 1 << (NAF_G - 2), s.c.g, s.c);
    return true;
  }();
  (void)done;
  return s;
}
// ---- operations --------------------------------------------------------------

template <int K>
int ec_public(const curve_set<K> &S, const uint8_t *priv, size_t privlen, uint8_t *pub) {
  const curve<K> &C = S.c;
  limb d[K];
  const limb ok = declassified(scalar_load(d, priv, privlen, C));
  int rc = -1;
  if (ok) {
    point<K> q;
    base_mul(q, d, C, S.g);
    point_encode(pub, q, C);
    tw_ct_declassify(pub, 1 + 2 * C.bytes);
    rc = 0;
  }
  tw_wipe(d, sizeof d);
  return rc;
}

template <int K>
int ec_keygen(const curve_set<K> &S, uint8_t *priv, uint8_t *pub) {
  const curve<K> &C = S.c;
  // Rejection sampling: a draw at or above n is discarded, which leaves the
  // accepted keys uniform; whether a draw was kept tells nothing about it.
  for (int attempt = 0; attempt < 64; attempt++) {
    if (tw_random(priv, C.bytes) != 0) return -1;
    const int top = C.bits % 8;
    if (top) priv[0] &= (uint8_t)((1u << top) - 1);
    limb d[K];
    const limb ok = declassified(scalar_load(d, priv, C.bytes, C));
    tw_wipe(d, sizeof d);
    if (ok) return ec_public(S, priv, C.bytes, pub);
  }
  tw_wipe(priv, C.bytes);
  return -1;
}

template <int K>
int ec_ecdh(const curve_set<K> &S, const uint8_t *priv, size_t privlen, const uint8_t *peer, size_t peerlen,
            uint8_t *outx) {
  const curve<K> &C = S.c;
  point<K> q;
  if (point_decode(q, peer, peerlen, C) != 0) return -1;
  limb d[K];
  const limb ok = declassified(scalar_load(d, priv, privlen, C));
  int rc = -1;
  if (ok) {
    point<K> s;
    scalar_mul<K>(s, q, d, C);
    limb x[K];
    // The peer's point has prime order, so the product is never the identity
    // for a key in [1, n-1]; checked anyway.
    const limb inf = declassified(point_affine<K>(x, nullptr, s, C));
    if (!inf) {
      limbs_to_be(x, outx, C.bytes);
      rc = 0;
    }
    tw_wipe(&s, sizeof s);
    tw_wipe(x, sizeof x);
  }
  tw_wipe(d, sizeof d);
  return rc;
}

template <int K>
int ec_verify(const curve_set<K> &S, const uint8_t *pub, size_t publen, const uint8_t *digest, size_t dlen,
              const uint8_t *rb, size_t rlen, const uint8_t *sb, size_t slen) {
  const curve<K> &C = S.c;
  point<K> q;
  if (point_decode(q, pub, publen, C) != 0) return -1;
  if (!digest && dlen) return -1;
  limb r[K], s[K], e[K], w[K], u1[K], u2[K];
  if (!rb || !sb || !scalar_load(r, rb, rlen, C) || !scalar_load(s, sb, slen, C)) return -1;
  digest_scalar(e, digest, dlen, C);
  to_mont(w, s, C.n);
  mod_inv(w, w, C.n);      // s^-1, Montgomery form
  mod_mul(u1, e, w, C.n);  // plain times Montgomery: the plain product
  mod_mul(u2, r, w, C.n);
  point<K> x;
  verify_mul<K>(x, S.g_odd, u1, q, u2, C);
  limb xa[K];
  if (point_affine<K>(xa, nullptr, x, C)) return -1;
  coord_mod_n(xa, C);
  return std::memcmp(xa, r, sizeof r) == 0 ? 0 : -1;
}

// The candidate nonce of one attempt: SHA-512 blocks of (block counter,
// attempt, key, digest, fresh random bytes), cut to the scalar's length and
// bit length.
template <int K>
int nonce_candidate(const curve<K> &C, const uint8_t *d_be, const uint8_t *digest, size_t dlen,
                    const uint8_t *rnd, size_t rndlen, int attempt, uint8_t *out) {
  uint8_t block[64];
  for (size_t have = 0, ctr = 0; have < C.bytes; have += sizeof block, ctr++) {
    tw_hash_ctx h;
    tw_hash_init(&h, 1);
    const uint8_t tag[2] = {(uint8_t)ctr, (uint8_t)attempt};
    tw_hash_update(&h, tag, sizeof tag);
    tw_hash_update(&h, d_be, C.bytes);
    if (dlen) tw_hash_update(&h, digest, dlen);
    tw_hash_update(&h, rnd, rndlen);
    tw_hash_final(&h, block);
    const size_t n = C.bytes - have < sizeof block ? C.bytes - have : sizeof block;
    std::memcpy(out + have, block, n);
  }
  tw_wipe(block, sizeof block);
  const int top = C.bits % 8;
  if (top) out[0] &= (uint8_t)((1u << top) - 1);
  return 0;
}

template <int K>
int ec_sign(const curve_set<K> &S, const uint8_t *priv, size_t privlen, const uint8_t *digest, size_t dlen,
            uint8_t *rout, uint8_t *sout) {
  const curve<K> &C = S.c;
  if (!priv || (!digest && dlen)) return -1;
  limb d[K];
  if (!declassified(scalar_load(d, priv, privlen, C))) {
    tw_wipe(d, sizeof d);
    return -1;
  }
  uint8_t d_be[TW_EC_BYTES_MAX], kb[TW_EC_BYTES_MAX], rnd[32];
  limbs_to_be(d, d_be, C.bytes);
  limb e[K], k[K], r[K], s[K], t[K], dm[K];
  digest_scalar(e, digest, dlen, C);
  to_mont(dm, d, C.n);
  int rc = -1;
  if (tw_random(rnd, sizeof rnd) == 0) {
    for (int attempt = 0; attempt < 64 && rc != 0; attempt++) {
      nonce_candidate(C, d_be, digest, dlen, rnd, sizeof rnd, attempt, kb);
      if (!declassified(scalar_load(k, kb, C.bytes, C))) continue;
      point<K> kg;
      base_mul(kg, k, C, S.g);
      point_affine<K>(r, nullptr, kg, C);
      tw_wipe(&kg, sizeof kg);
      coord_mod_n(r, C);
      // r is part of the signature, public from here on.
      tw_ct_declassify(r, sizeof r);
      if (mask_all_zero<K>(r)) continue;
      // s = k^-1 (e + r d) mod n
      to_mont(t, k, C.n);
      mod_inv(t, t, C.n);       // k^-1, Montgomery form
      mod_mul(s, r, dm, C.n);   // r d
      mod_add(s, s, e, C.n);
      mod_mul(s, s, t, C.n);
      tw_ct_declassify(s, sizeof s);
      if (mask_all_zero<K>(s)) continue;
      limbs_to_be(r, rout, C.bytes);
      limbs_to_be(s, sout, C.bytes);
      rc = 0;
    }
  }
  tw_wipe(d, sizeof d);
  tw_wipe(dm, sizeof dm);
  tw_wipe(k, sizeof k);
  tw_wipe(t, sizeof t);
  tw_wipe(d_be, sizeof d_be);
  tw_wipe(kb, sizeof kb);
  tw_wipe(rnd, sizeof rnd);
  return rc;
}

const curve_set<limbs_for(256)> &p256() { return set_up<limbs_for(256)>(P256_HEX); }
const curve_set<limbs_for(384)> &p384() { return set_up<limbs_for(384)>(P384_HEX); }
const curve_set<limbs_for(521)> &p521() { return set_up<limbs_for(521)>(P521_HEX); }

// Runs f on the set-up curve c; -1 for an unknown curve.
template <class F>
int with_curve(tw_ec_curve c, F f) {
  switch (c) {
    case TW_EC_P256:
      return f(p256());
    case TW_EC_P384:
      return f(p384());
    case TW_EC_P521:
      return f(p521());
    default:
      return -1;
  }
}

}  // namespace

size_t tw_ec_bytes(tw_ec_curve c) {
  switch (c) {
    case TW_EC_P256:
      return 32;
    case TW_EC_P384:
      return 48;
    case TW_EC_P521:
      return 66;
    default:
      return 0;
  }
}

size_t tw_ec_point_len(tw_ec_curve c) {
  const size_t b = tw_ec_bytes(c);
  return b ? 1 + 2 * b : 0;
}

int tw_ec_point_check(tw_ec_curve c, const uint8_t *pt, size_t len) {
  return with_curve(c, [&](const auto &C) {
    decltype(C.c.g) q;
    return point_decode(q, pt, len, C.c);
  });
}

int tw_ec_keygen(tw_ec_curve c, uint8_t *priv, uint8_t *pub) {
  if (!priv || !pub) return -1;
  return with_curve(c, [&](const auto &C) { return ec_keygen(C, priv, pub); });
}

int tw_ec_public(tw_ec_curve c, const uint8_t *priv, size_t privlen, uint8_t *pub) {
  if (!priv || !pub) return -1;
  return with_curve(c, [&](const auto &C) { return ec_public(C, priv, privlen, pub); });
}

int tw_ecdh(tw_ec_curve c, const uint8_t *priv, size_t privlen, const uint8_t *peer, size_t peerlen,
            uint8_t *outx) {
  if (!priv || !outx) return -1;
  return with_curve(c, [&](const auto &C) { return ec_ecdh(C, priv, privlen, peer, peerlen, outx); });
}

int tw_ecdsa_verify(tw_ec_curve c, const uint8_t *pub, size_t publen, const uint8_t *digest,
                    size_t dlen, const uint8_t *r, size_t rlen, const uint8_t *s, size_t slen) {
  return with_curve(c, [&](const auto &C) { return ec_verify(C, pub, publen, digest, dlen, r, rlen, s, slen); });
}

int tw_ecdsa_sign(tw_ec_curve c, const uint8_t *priv, size_t privlen, const uint8_t *digest,
                  size_t dlen, uint8_t *r, uint8_t *s) {
  if (!r || !s) return -1;
  return with_curve(c, [&](const auto &C) { return ec_sign(C, priv, privlen, digest, dlen, r, s); });
}
