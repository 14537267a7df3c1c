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
// of a at a time with masked subtraction: the time depends on alen and k only.
void tw_ct_mod(tw_limb *r, const tw_limb *a, int alen, const tw_limb *m, int k);

// r (ka + kb limbs) = a * b.
void tw_limb_mul(tw_limb *r, const tw_limb *a, int ka, const tw_limb *b, int kb);
