// Fixed-capacity big numbers and constant-time modular exponentiation with
// Montgomery multiplication and squaring over machine-word limbs.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/crypto_cpu.h"
#include "crypto/crypto_ct.h"
#include "crypto/crypto_mont.h"

namespace {

using limb = tw_limb;
#if defined(__SIZEOF_INT128__)
using dlimb = unsigned __int128;
#else
using dlimb = uint64_t;
#endif
constexpr int W = TW_LIMB_BITS;
constexpr int L = TW_BN_LIMBS;

// One typed mask for every constant-time choice: all ones or all zeros.
struct ct_mask {
  limb v;
  static ct_mask is_zero(limb x) { return {(limb)(((x | (0 - x)) >> (W - 1)) - 1)}; }
  static ct_mask is_eq(limb a, limb b) { return is_zero(a ^ b); }
  static ct_mask from_bit(limb b) { return {(limb)(0 - (b & 1))}; }
  limb select(limb a, limb b) const { return (a & v) | (b & ~v); }  // a where set
  ct_mask operator|(ct_mask o) const { return {v | o.v}; }
  ct_mask operator&(ct_mask o) const { return {v & o.v}; }
};

void bn_norm(tw_bn *a) {
  while (a->n > 0 && a->v[a->n - 1] == 0) a->n--;
}

// r = t - m over k limbs; returns the borrow (0 or 1).
limb sub_limbs(limb *r, const limb *t, const limb *m, int k) {
  limb borrow = 0;
  for (int j = 0; j < k; j++) {
    const dlimb d = (dlimb)t[j] - m[j] - borrow;
    r[j] = (limb)d;
    borrow = (limb)(d >> W) & 1;
  }
  return borrow;
}

// r = t mod m for t < 2m given as k limbs plus the bit `top` above them.
void final_sub(limb *r, const limb *t, limb top, const limb *m, int k) {
  limb tmp[L];
  const limb borrow = sub_limbs(tmp, t, m, k);
  // Keep t only when it had no top bit and was below m.
  const ct_mask keep = ct_mask::is_zero(top) & ct_mask::from_bit(borrow);
  for (int j = 0; j < k; j++) r[j] = keep.select(t[j], tmp[j]);
}

// r = a * b * R^-1 mod m, multiplication and reduction interleaved per limb
// of b. Inputs below m give a result below m; r may be a or b.
void mont_mul(limb *r, const limb *a, const limb *b, const tw_mont &mm) {
  const int k = mm.k;
  const limb *m = mm.m;
  limb t[L + 2];
#if TW_BN_HAVE_MULX
  if (mm.mulx) {
    const limb top = tw_mont_mul_mulx(t, a, b, m, mm.minv, k);
    final_sub(r, t, top, m, k);
    return;
  }
#endif
  memset(t, 0, sizeof(limb) * (size_t)(k + 2));
  for (int i = 0; i < k; i++) {
    const limb bi = b[i];
    dlimb x = (dlimb)a[0] * bi + t[0];
    const limb u = (limb)x * mm.minv;
    dlimb y = (dlimb)u * m[0] + (limb)x;  // low limb becomes zero
    limb c1 = (limb)(x >> W), c2 = (limb)(y >> W);
    for (int j = 1; j < k; j++) {
      x = (dlimb)a[j] * bi + t[j] + c1;
      c1 = (limb)(x >> W);
      y = (dlimb)u * m[j] + (limb)x + c2;
      c2 = (limb)(y >> W);
      t[j - 1] = (limb)y;
    }
    x = (dlimb)t[k] + c1 + c2;
    t[k - 1] = (limb)x;
    t[k] = t[k + 1] + (limb)(x >> W);
    t[k + 1] = 0;
  }
  final_sub(r, t, t[k], m, k);
}

// r = a^2 * R^-1 mod m: the square with each cross product once, doubled,
// then a separate Montgomery reduction of the 2k limbs.
void mont_sqr(limb *r, const limb *a, const tw_mont &mm) {
#if TW_BN_HAVE_MULX
  if (mm.mulx) {
    limb t[L];
    const limb top = tw_mont_sqr_mulx(t, a, mm.m, mm.minv, mm.k);
    final_sub(r, t, top, mm.m, mm.k);
    return;
  }
#endif
  const int k = mm.k;
  const limb *m = mm.m;
  limb t[2 * L];
  tw_limb_sqr(t, a, k);
  limb top = 0;
  for (int i = 0; i < k; i++) {
    const limb u = t[i] * mm.minv;
    limb cc = 0;
    for (int j = 0; j < k; j++) {
      const dlimb x = (dlimb)u * m[j] + t[i + j] + cc;
      t[i + j] = (limb)x;
      cc = (limb)(x >> W);
    }
    const dlimb x = (dlimb)t[i + k] + cc + top;
    t[i + k] = (limb)x;
    top = (limb)(x >> W);
  }
  final_sub(r, t + k, top, m, k);
  tw_wipe(t, sizeof(limb) * (size_t)(2 * k));
}

// -m0^-1 mod 2^W by Newton iteration: each step doubles the correct low bits.
limb mont_minv(limb m0) {
  limb inv = m0;  // correct to 3 bits for odd m0
  for (int i = 0; i < 6; i++) inv *= 2 - m0 * inv;
  return 0 - inv;
}

int bits_of(const limb *v, int k) {
  while (k > 0 && v[k - 1] == 0) k--;
  if (k == 0) return 0;
  return W * (k - 1) + (64 - __builtin_clzll((unsigned long long)v[k - 1]));
}

// Bits pos .. pos + w - 1 of e (positions are public; bits past the end are 0).
limb window_at(const limb *e, int elimbs, int pos, int w) {
  const int i = pos / W, s = pos % W;
  limb v = i < elimbs ? e[i] >> s : 0;
  if (s + w > W && i + 1 < elimbs) v |= e[i + 1] << (W - s);
  return v & (((limb)1 << w) - 1);
}

// Work area of one exponentiation: the table holds powers of a secret base
// when signing, so it is wiped before release.
struct mx_area {
  limb table[32][L];
  limb acc[L];
  limb sel[L];
};

}  // namespace

int tw_mont_init(tw_mont *mm, const limb *m, int k) {
  if (k <= 0 || k > L) return -1;
  // The modulus may be a secret prime; that it is odd and fills k limbs is
  // public (k comes from its byte length).
  limb shape[2] = {m[0] & 1, m[k - 1] != 0};
  tw_ct_declassify(shape, sizeof shape);
  if (!shape[0] || !shape[1]) return -1;
  memset(mm, 0, sizeof *mm);
  memcpy(mm->m, m, sizeof(limb) * (size_t)k);
  mm->k = k;
  mm->minv = mont_minv(m[0]);
  mm->mulx = TW_BN_HAVE_MULX && (tw_cpu_features() & TW_CPU_MULX) && k % 2 == 0;
  // R^2 mod m. Start at 2^(W(k-1)), below m as its top limb is nonzero,
  // double up to 2^(Wk+1) mod m with one masked subtraction a step (W + 1
  // steps), which is 2 in Montgomery form, and raise it to the public power
  // Wk with Montgomery products: 2^(Wk) in Montgomery form is R * R mod m.
  // Nothing here branches on m.
  limb v[L] = {}, d[L];
  v[k - 1] = 1;
  for (int s = W * (k - 1); s < W * k + 1; s++) {
    limb carry = 0;
    for (int j = 0; j < k; j++) {
      const limb nv = (v[j] << 1) | carry;
      carry = v[j] >> (W - 1);
      v[j] = nv;
    }
    const limb borrow = sub_limbs(d, v, m, k);
    // Take the difference when the doubling overflowed or v >= m.
    const ct_mask take = ct_mask::from_bit(carry) | ct_mask::is_zero(borrow);
    for (int j = 0; j < k; j++) v[j] = take.select(d[j], v[j]);
  }
  const unsigned pow = (unsigned)(W * k);
  int top = 31;
  while (!((pow >> top) & 1)) top--;
  memcpy(mm->r2, v, sizeof(limb) * (size_t)k);
  for (int bit = top - 1; bit >= 0; bit--) {
    mont_sqr(mm->r2, mm->r2, *mm);
    if ((pow >> bit) & 1) mont_mul(mm->r2, mm->r2, v, *mm);
  }
  tw_wipe(v, sizeof v);
  tw_wipe(d, sizeof d);
  return 0;
}

int tw_mont_exp(limb *r, const limb *a, const limb *e, int elimbs, int ebits, const tw_mont *mm) {
  const int k = mm->k;
  wiped_block<mx_area> w = wiped_block_new<mx_area>();
  if (!w) return -1;
  // Window width for the exponent length (public): fewer products per bit
  // against a larger table to fill and scan.
  const int wb = ebits > 768 ? 5 : ebits > 160 ? 4 : ebits > 24 ? 3 : 1;
  const int entries = 1 << wb;
  limb one[L] = {};
  one[0] = 1;
  // table[i] = a^i in Montgomery form; table[0] = R mod m.
  mont_mul(w->table[0], one, mm->r2, *mm);
  mont_mul(w->table[1], a, mm->r2, *mm);
  for (int i = 2; i < entries; i++) {
    if (i % 2 == 0)
      mont_sqr(w->table[i], w->table[i / 2], *mm);
    else
      mont_mul(w->table[i], w->table[i - 1], w->table[1], *mm);
  }
  const int nwin = (ebits + wb - 1) / wb;
  memcpy(w->acc, w->table[0], sizeof(limb) * (size_t)k);
  for (int win = nwin - 1; win >= 0; win--) {
    for (int s = 0; s < wb; s++) mont_sqr(w->acc, w->acc, *mm);
    // Read every entry; keep the one the window names.
    const limb idx = window_at(e, elimbs, win * wb, wb);
    memset(w->sel, 0, sizeof(limb) * (size_t)k);
    for (int i = 0; i < entries; i++) {
      const ct_mask hit = ct_mask::is_eq((limb)i, idx);
      for (int j = 0; j < k; j++) w->sel[j] |= w->table[i][j] & hit.v;
    }
    mont_mul(w->acc, w->acc, w->sel, *mm);
  }
  mont_mul(w->acc, w->acc, one, *mm);
  memcpy(r, w->acc, sizeof(limb) * (size_t)k);
  return 0;
}

void tw_ct_mod(limb *r, const limb *a, int alen, const limb *m, int k, int mbits) {
  limb acc[L + 1] = {}, d[L + 1], mm[L + 1] = {};
  memcpy(mm, m, sizeof(limb) * (size_t)k);
  // Any mbits - 1 bits are below m: the top ones of a go in as they are.
  const int total = alen * W;
  int pre = mbits > 1 ? mbits - 1 : 0;
  if (pre > total) pre = total;
  const int from = total - pre;  // a >> from, a shift by a public count
  for (int j = 0; j * W < pre; j++) {
    const int bit = from + j * W, i = bit / W, s = bit % W;
    limb v = a[i] >> s;
    if (s && i + 1 < alen) v |= a[i + 1] << (W - s);
    acc[j] = v;
  }
  if (pre % W) acc[pre / W] &= ((limb)1 << (pre % W)) - 1;
  for (int bit = from - 1; bit >= 0; bit--) {
    // acc = 2 acc + bit; acc < m before, so below 2m after: one masked
    // subtraction brings it back.
    limb carry = (a[bit / W] >> (bit % W)) & 1;
    for (int j = 0; j <= k; j++) {
      const limb nv = (acc[j] << 1) | carry;
      carry = acc[j] >> (W - 1);
      acc[j] = nv;
    }
    const limb borrow = sub_limbs(d, acc, mm, k + 1);
    const ct_mask take = ct_mask::is_zero(borrow);
    for (int j = 0; j <= k; j++) acc[j] = take.select(d[j], acc[j]);
  }
  memcpy(r, acc, sizeof(limb) * (size_t)k);
  tw_wipe(acc, sizeof acc);
  tw_wipe(d, sizeof d);
}

void tw_mont_mul(limb *r, const limb *a, const limb *b, const tw_mont *mm) { mont_mul(r, a, b, *mm); }

void tw_mont_mod(limb *r, const limb *x, int xlen, const tw_mont *mm) {
  const int k = mm->k;
  if (xlen > 2 * k) {
    tw_ct_mod(r, x, xlen, mm->m, k, 0);
    return;
  }
  // x = hi R + lo: hi R = Mont(R^2, hi), lo = Mont(Mont(R^2, lo), 1), each
  // product with its first factor below m as the products require.
  limb lo[L] = {}, hi[L] = {}, one[L] = {}, sum[L];
  one[0] = 1;
  memcpy(lo, x, sizeof(limb) * (size_t)(xlen < k ? xlen : k));
  mont_mul(lo, mm->r2, lo, *mm);
  mont_mul(lo, lo, one, *mm);
  limb carry = 0;
  if (xlen > k) {
    memcpy(hi, x + k, sizeof(limb) * (size_t)(xlen - k));
    mont_mul(hi, mm->r2, hi, *mm);
    for (int j = 0; j < k; j++) {
      const dlimb t = (dlimb)lo[j] + hi[j] + carry;
      sum[j] = (limb)t;
      carry = (limb)(t >> W);
    }
  } else {
    memcpy(sum, lo, sizeof(limb) * (size_t)k);
  }
  final_sub(r, sum, carry, mm->m, k);
  tw_wipe(lo, sizeof lo);
  tw_wipe(hi, sizeof hi);
  tw_wipe(sum, sizeof sum);
}

void tw_limb_sqr(limb *t, const limb *a, int k) {
  memset(t, 0, sizeof(limb) * (size_t)(2 * k));
  for (int i = 0; i < k - 1; i++) {
    limb c = 0;
    const limb ai = a[i];
    for (int j = i + 1; j < k; j++) {
      const dlimb x = (dlimb)ai * a[j] + t[i + j] + c;
      t[i + j] = (limb)x;
      c = (limb)(x >> W);
    }
    t[i + k] = c;
  }
  limb hi = 0;
  for (int j = 0; j < 2 * k; j++) {
    const limb v = t[j];
    t[j] = (v << 1) | hi;
    hi = v >> (W - 1);
  }
  limb c = 0;
  for (int i = 0; i < k; i++) {
    const dlimb sq = (dlimb)a[i] * a[i];
    dlimb x = (dlimb)t[2 * i] + (limb)sq + c;
    t[2 * i] = (limb)x;
    x = (dlimb)t[2 * i + 1] + (limb)(sq >> W) + (limb)(x >> W);
    t[2 * i + 1] = (limb)x;
    c = (limb)(x >> W);
  }
}

void tw_limb_mul(limb *r, const limb *a, int ka, const limb *b, int kb) {
  memset(r, 0, sizeof(limb) * (size_t)(ka + kb));
  for (int i = 0; i < ka; i++) {
    limb c = 0;
    for (int j = 0; j < kb; j++) {
      const dlimb x = (dlimb)a[i] * b[j] + r[i + j] + c;
      r[i + j] = (limb)x;
      c = (limb)(x >> W);
    }
    r[i + kb] = c;
  }
}

int tw_bn_from_bytes(tw_bn *a, const uint8_t *be, size_t len) {
  size_t skip = 0;
  while (skip < len && be[skip] == 0) skip++;
  const size_t sig = len - skip;
  if (sig > TW_BN_MAX_BYTES) return -1;
  memset(a, 0, sizeof *a);
  const uint8_t *p = be + skip;
  for (size_t i = 0; i < sig; i++) {
    const size_t pos = sig - 1 - i;  // byte index from the least significant end
    a->v[pos / sizeof(limb)] |= (limb)p[i] << (8 * (pos % sizeof(limb)));
  }
  a->n = (int)((sig + sizeof(limb) - 1) / sizeof(limb));
  bn_norm(a);
  return 0;
}

int tw_bn_bits(const tw_bn *a) { return bits_of(a->v, a->n); }

size_t tw_bn_bytes(const tw_bn *a) { return ((size_t)tw_bn_bits(a) + 7) / 8; }

void tw_bn_to_bytes(const tw_bn *a, uint8_t *be, size_t len) {
  for (size_t i = 0; i < len; i++) {
    uint8_t byte = 0;
    if (i < TW_BN_MAX_BYTES) byte = (uint8_t)(a->v[i / sizeof(limb)] >> (8 * (i % sizeof(limb))));
    be[len - 1 - i] = byte;
  }
}

int tw_bn_cmp(const tw_bn *a, const tw_bn *b) {
  if (a->n != b->n) return a->n > b->n ? 1 : -1;
  for (int i = a->n - 1; i >= 0; i--)
    if (a->v[i] != b->v[i]) return a->v[i] > b->v[i] ? 1 : -1;
  return 0;
}

int tw_bn_is_zero(const tw_bn *a) { return a->n == 0; }

void tw_bn_set_u32(tw_bn *a, uint32_t x) {
  memset(a, 0, sizeof *a);
  a->v[0] = x;
  a->n = x ? 1 : 0;
}

int tw_bn_modexp(tw_bn *r, const tw_bn *b, const tw_bn *e, const tw_bn *m) {
  const int k = m->n;
  if (k == 0 || (m->v[0] & 1) == 0) return -1;
  if (tw_bn_cmp(b, m) >= 0) return -1;
  // m = 1: every residue is zero (and b < m means b = 0).
  if (k == 1 && m->v[0] == 1) {
    memset(r, 0, sizeof *r);
    return 0;
  }
  wiped_block<tw_mont> mm = wiped_block_new<tw_mont>();
  if (!mm || tw_mont_init(mm.get(), m->v, k) != 0) return -1;
  limb base[L], out[L];
  memcpy(base, b->v, sizeof base);
  if (tw_mont_exp(out, base, e->v, e->n, tw_bn_bits(e), mm.get()) != 0) {
    tw_wipe(base, sizeof base);
    return -1;
  }
  memset(r, 0, sizeof *r);
  memcpy(r->v, out, sizeof(limb) * (size_t)k);
  r->n = k;
  bn_norm(r);
  tw_wipe(base, sizeof base);
  tw_wipe(out, sizeof out);
  return 0;
}
