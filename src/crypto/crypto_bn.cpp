// Fixed-capacity big numbers and constant-time modular exponentiation with
// Montgomery multiplication (32-bit limbs, 64-bit intermediate products).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"

namespace {

constexpr int T_LIMBS = TW_BN_LIMBS + 2;

void bn_norm(tw_bn *a) {
  while (a->n > 0 && a->v[a->n - 1] == 0) a->n--;
}

// All-ones when x is zero, else zero, without a branch.
inline uint32_t zero_mask(uint32_t x) { return ((x | (0u - x)) >> 31) - 1u; }

// Work area of one exponentiation. It holds the base and, when signing, values
// derived from the private exponent's use, so it is wiped before release.
struct mx_area {
  uint32_t R2[TW_BN_LIMBS];
  uint32_t x[TW_BN_LIMBS];
  uint32_t acc[TW_BN_LIMBS];
  uint32_t tmp[TW_BN_LIMBS];
  uint32_t t[T_LIMBS];
  uint32_t one[TW_BN_LIMBS];
  uint32_t bb[TW_BN_LIMBS];
};

struct wipe_free {
  size_t len;
  void operator()(void *p) const {
    tw_wipe(p, len);
    free(p);
  }
};

// r = a * b * R^-1 mod m over k limbs (R = 2^(32k)), the multiplication and the
// reduction interleaved per limb of b. Inputs below m give a result below m.
// r may be the same array as a or b: it is written only after both are read.
// Aligned to a cache line: where the linker happens to place its inner loop
// otherwise changes the speed of every exponentiation by a fifth.
__attribute__((aligned(64))) void mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m, int k,
              uint32_t minv, uint32_t *t) {
  memset(t, 0, sizeof(uint32_t) * (size_t)(k + 2));
  for (int i = 0; i < k; i++) {
    uint64_t bi = b[i];
    uint64_t x = a[0] * bi + t[0];
    uint32_t u = (uint32_t)x * minv;
    uint64_t y = (uint64_t)u * m[0] + (uint32_t)x;  // low limb becomes zero
    uint64_t c1 = x >> 32, c2 = y >> 32;
#pragma GCC unroll 4
    for (int j = 1; j < k; j++) {
      x = a[j] * bi + t[j] + c1;
      c1 = x >> 32;
      y = (uint64_t)u * m[j] + (uint32_t)x + c2;
      c2 = y >> 32;
      t[j - 1] = (uint32_t)y;
    }
    x = (uint64_t)t[k] + c1 + c2;
    t[k - 1] = (uint32_t)x;
    t[k] = t[k + 1] + (uint32_t)(x >> 32);
    t[k + 1] = 0;
  }
  // t < 2m: subtract m unless t was already below it, chosen by a mask.
  uint64_t borrow = 0;
  for (int j = 0; j < k; j++) {
    uint64_t d = (uint64_t)t[j] - m[j] - borrow;
    r[j] = (uint32_t)d;
    borrow = (d >> 32) & 1;
  }
  uint32_t keep = zero_mask(t[k]) & (0u - (uint32_t)borrow);
  for (int j = 0; j < k; j++) r[j] = (t[j] & keep) | (r[j] & ~keep);
}

// -m0^-1 mod 2^32 by Newton iteration: each step doubles the correct low bits.
uint32_t mont_minv(uint32_t m0) {
  uint32_t inv = m0;  // correct to 3 bits for odd m0
  for (int i = 0; i < 5; i++) inv *= 2u - m0 * inv;
  return 0u - inv;
}

}  // namespace

int tw_bn_from_bytes(tw_bn *a, const uint8_t *be, size_t len) {
  size_t skip = 0;
  while (skip < len && be[skip] == 0) skip++;
  size_t sig = len - skip;
  if (sig > TW_BN_MAX_BYTES) return -1;
  memset(a, 0, sizeof *a);
  const uint8_t *p = be + skip;
  for (size_t i = 0; i < sig; i++) {
    size_t pos = sig - 1 - i;  // byte index from the least significant end
    a->v[pos / 4] |= (uint32_t)p[i] << (8 * (pos % 4));
  }
  a->n = (int)((sig + 3) / 4);
  bn_norm(a);
  return 0;
}

int tw_bn_bits(const tw_bn *a) {
  if (a->n == 0) return 0;
  uint32_t top = a->v[a->n - 1];
  int b = 0;
  while (top) {
    b++;
    top >>= 1;
  }
  return 32 * (a->n - 1) + b;
}

size_t tw_bn_bytes(const tw_bn *a) { return ((size_t)tw_bn_bits(a) + 7) / 8; }

void tw_bn_to_bytes(const tw_bn *a, uint8_t *be, size_t len) {
  for (size_t i = 0; i < len; i++) {
    uint8_t byte = 0;
    if (i < TW_BN_MAX_BYTES) byte = (uint8_t)(a->v[i / 4] >> (8 * (i % 4)));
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
  std::unique_ptr<mx_area, wipe_free> w(static_cast<mx_area *>(calloc(1, sizeof(mx_area))),
                                        wipe_free{sizeof(mx_area)});
  if (!w) return -1;
  const uint32_t *M = m->v;
  const uint32_t minv = mont_minv(M[0]);
  memcpy(w->bb, b->v, sizeof(uint32_t) * (size_t)k);

  // m = 1: every residue is zero (and b < m means b = 0).
  if (k == 1 && M[0] == 1) {
    memset(r, 0, sizeof *r);
    return 0;
  }

  // R^2 mod m. Doubling 1 up to 2^(64k) would cost 64k modular doublings;
  // instead start just below m at 2^(bits-1), double up to 2^(32k+1) mod m
  // (at most 33 steps), which is 2 in Montgomery form, and raise it to the
  // public power 32k with Montgomery products: 2^(32k) in Montgomery form is
  // R * R mod m. Everything here depends only on m, which is public.
  const int mbits = tw_bn_bits(m);
  uint32_t *v = w->tmp;
  v[(mbits - 1) / 32] = 1u << ((mbits - 1) % 32);
  for (int s = mbits - 1; s < 32 * k + 1; s++) {
    uint32_t carry = 0;
    for (int j = 0; j < k; j++) {
      uint32_t nv = (v[j] << 1) | carry;
      carry = v[j] >> 31;
      v[j] = nv;
    }
    uint64_t borrow = 0;
    for (int j = 0; j < k; j++) {
      uint64_t d = (uint64_t)v[j] - M[j] - borrow;
      w->acc[j] = (uint32_t)d;
      borrow = (d >> 32) & 1;
    }
    // Take the difference when the doubling overflowed or v >= m.
    uint32_t take = (0u - carry) | ((uint32_t)borrow - 1u);
    for (int j = 0; j < k; j++) v[j] = (w->acc[j] & take) | (v[j] & ~take);
  }
  const uint32_t pow = 32u * (uint32_t)k;
  int top = 31;
  while (!((pow >> top) & 1)) top--;
  memcpy(w->R2, v, sizeof(uint32_t) * (size_t)k);
  for (int bit = top - 1; bit >= 0; bit--) {
    mont_mul(w->R2, w->R2, w->R2, M, k, minv, w->t);
    if ((pow >> bit) & 1) mont_mul(w->R2, w->R2, v, M, k, minv, w->t);
  }

  w->one[0] = 1;
  mont_mul(w->x, w->bb, w->R2, M, k, minv, w->t);
  mont_mul(w->acc, w->one, w->R2, M, k, minv, w->t);

  // One squaring and one multiplication for every exponent bit, whatever its
  // value; the product is kept or dropped by a mask.
  for (int bit = tw_bn_bits(e) - 1; bit >= 0; bit--) {
    mont_mul(w->acc, w->acc, w->acc, M, k, minv, w->t);
    mont_mul(w->tmp, w->acc, w->x, M, k, minv, w->t);
    uint32_t sel = 0u - ((e->v[bit / 32] >> (bit % 32)) & 1u);
    for (int j = 0; j < k; j++) w->acc[j] = (w->tmp[j] & sel) | (w->acc[j] & ~sel);
  }
  mont_mul(w->acc, w->acc, w->one, M, k, minv, w->t);

  memset(r, 0, sizeof *r);
  memcpy(r->v, w->acc, sizeof(uint32_t) * (size_t)k);
  r->n = k;
  bn_norm(r);
  return 0;
}
