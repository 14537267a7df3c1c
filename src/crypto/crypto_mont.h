// Limb arithmetic under the big numbers and RSA: Montgomery multiplication,
// squaring and fixed-window exponentiation modulo a public odd modulus,
// constant-time reduction by any modulus, schoolbook multiplication. Numbers
// are little-endian limb arrays of a stated length.
#pragma once

#include "crypto/crypto.h"

struct tw_mont {
  tw_limb m[TW_BN_LIMBS];   // the modulus, k limbs, odd
  tw_limb r2[TW_BN_LIMBS];  // R^2 mod m, R = 2^(limb bits * k)
  int k;
  tw_limb minv;             // -m^-1 mod 2^(limb bits)
  bool mulx;                // products through tw_mont_mul_mulx (chosen at init)
};

// Sets up modulus m (k limbs, odd, top limb nonzero). Returns 0, or -1 when m
// is even, zero or too long.
int tw_mont_init(tw_mont *mm, const tw_limb *m, int k);

// r = a^e mod m for a < m (k limbs). e has elimbs limbs of which the low ebits
// bits are used; ebits is public, the bits are not. Returns 0, or -1 when the
// work area cannot be allocated.
int tw_mont_exp(tw_limb *r, const tw_limb *a, const tw_limb *e, int elimbs, int ebits,
                const tw_mont *mm);

// r (k limbs) = a (alen limbs) mod m (k limbs, nonzero, any parity), one bit
// of a at a time with masked subtraction. mbits, m's bit length when that is
// public (0 when not), lets the top mbits - 1 bits of a in without steps. The
// time depends on alen, k and mbits only.
void tw_ct_mod(tw_limb *r, const tw_limb *a, int alen, const tw_limb *m, int k, int mbits);

// r = a * b * R^-1 mod m for a, b < m (k limbs); r may be a or b.
void tw_mont_mul(tw_limb *r, const tw_limb *a, const tw_limb *b, const tw_mont *mm);

// r (k limbs) = x (xlen limbs, any value) mod m with Montgomery products: three
// of them for xlen up to 2k, the bit-serial reduction beyond. The time depends
// on xlen and k only.
void tw_mont_mod(tw_limb *r, const tw_limb *x, int xlen, const tw_mont *mm);

// r (ka + kb limbs) = a * b.
void tw_limb_mul(tw_limb *r, const tw_limb *a, int ka, const tw_limb *b, int kb);

// r (2k limbs) = a * a (k limbs), each cross product computed once.
void tw_limb_sqr(tw_limb *r, const tw_limb *a, int k);

// The mulx/adcx/adox products of bn_mulx.cpp, for 64-bit limbs on x86-64 and
// CPUs reporting TW_CPU_MULX. out (k limbs) plus the returned top bit is
// a * b * R^-1 mod m + (0 or m), below 2m, for a, b < m and k even.
#if defined(__x86_64__) && !defined(TW_BN_LIMB32)
#define TW_BN_HAVE_MULX 1
uint64_t tw_mont_mul_mulx(uint64_t *out, const uint64_t *a, const uint64_t *b, const uint64_t *m,
                          uint64_t minv, int k);
// The same for a * a, with each cross product once.
uint64_t tw_mont_sqr_mulx(uint64_t *out, const uint64_t *a, const uint64_t *m, uint64_t minv, int k);
#else
#define TW_BN_HAVE_MULX 0
#endif
