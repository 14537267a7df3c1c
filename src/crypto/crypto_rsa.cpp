// RSA signatures with EMSA-PKCS1-v1_5 over SHA-256 or SHA-512 (RFC 8017
// sections 8.2 and 9.2).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/crypto_ct.h"
#include "crypto/crypto_mont.h"

namespace {

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
constexpr uint8_t DI256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t DI512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Builds the k-byte encoding 00 01 FF..FF 00 DigestInfo H; k >= 256 leaves at
// least 8 bytes of padding.
void emsa_pkcs1(int hash_alg, const uint8_t *msg, size_t mlen, uint8_t *em, size_t k) {
  const bool is512 = hash_alg == TW_HASH_SHA512;
  const size_t hlen = is512 ? 64 : 32;
  const size_t tlen = 19 + hlen;
  em[0] = 0x00;
  em[1] = 0x01;
  memset(em + 2, 0xff, k - tlen - 3);
  em[k - tlen - 1] = 0x00;
  memcpy(em + k - tlen, is512 ? DI512 : DI256, 19);
  if (is512)
    tw_sha512(msg, mlen, em + k - hlen);
  else
    tw_sha256(msg, mlen, em + k - hlen);
}

struct rv_area {
  tw_bn N, E, S, M;
  uint8_t em[TW_RSA_MAX_BYTES];
  uint8_t got[TW_RSA_MAX_BYTES];
};

struct plain_free {
  void operator()(void *p) const { free(p); }
};

}  // namespace

int tw_rsa_verify(const uint8_t *n, size_t nlen, const uint8_t *e, size_t elen, int hash_alg,
                  const uint8_t *msg, size_t mlen, const uint8_t *sig, size_t slen) {
  // Only public values: released without wiping.
  std::unique_ptr<rv_area, plain_free> w(static_cast<rv_area *>(calloc(1, sizeof(rv_area))));
  if (!w) return -1;
  if (tw_bn_from_bytes(&w->N, n, nlen) || tw_bn_from_bytes(&w->E, e, elen) ||
      tw_bn_from_bytes(&w->S, sig, slen))
    return -1;
  if (tw_bn_is_zero(&w->N)) return -1;
  const size_t k = tw_bn_bytes(&w->N);
  // RFC 8017 8.2.2 step 1 wants exactly k bytes; SSH peers may leave out
  // leading zero bytes, so shorter is accepted, longer never.
  if (slen > k || k < TW_RSA_MIN_BYTES || k > TW_RSA_MAX_BYTES) return -1;
  if (tw_bn_cmp(&w->S, &w->N) >= 0 || tw_bn_is_zero(&w->E)) return -1;
  if (tw_bn_modexp(&w->M, &w->S, &w->E, &w->N)) return -1;
  tw_bn_to_bytes(&w->M, w->got, k);
  // Re-encode and compare: the recovered encoding is never parsed.
  emsa_pkcs1(hash_alg, msg, mlen, w->em, k);
  return tw_ct_eq(w->em, w->got, k) ? 0 : -1;
}

namespace {

// Work area of one signature; everything in it derives from the private key.
struct rs_area {
  tw_bn N, E, D, P, Q, U, M, S, C;
  tw_mont mp, mq, mn;
  tw_limb dp[TW_BN_LIMBS], dq[TW_BN_LIMBS], pm1[TW_BN_LIMBS], qm1[TW_BN_LIMBS];
  tw_limb x[TW_BN_LIMBS], y[TW_BN_LIMBS], z[TW_BN_LIMBS], hq[TW_BN_LIMBS];
  uint8_t em[TW_RSA_MAX_BYTES];
  uint8_t check[TW_RSA_MAX_BYTES];
};

// Loads a secret big-endian value without branching on it: only the count of
// leading zero bytes, which the key file's length shows anyway, is public.
// Absent (null) gives zero. The limb count is not normalised further.
int load_secret(tw_bn *a, const uint8_t *be, size_t len) {
  memset(a, 0, sizeof *a);
  if (!be) return 0;
  size_t skip = 0;
  while (skip < len) {
    uint8_t b = be[skip];
    tw_ct_declassify(&b, 1);
    if (b != 0) break;
    skip++;
  }
  const size_t sig = len - skip;
  if (sig > TW_BN_MAX_BYTES) return -1;
  for (size_t i = 0; i < sig; i++) {
    const size_t pos = sig - 1 - i;
    a->v[pos / sizeof(tw_limb)] |= (tw_limb)be[skip + i] << (8 * (pos % sizeof(tw_limb)));
  }
  a->n = (int)((sig + sizeof(tw_limb) - 1) / sizeof(tw_limb));
  return 0;
}

// Bit length of a value loaded by load_secret, from its top byte (public).
int secret_bits(const tw_bn *a) {
  if (a->n == 0) return 0;
  tw_limb top = a->v[a->n - 1];
  tw_ct_declassify(&top, sizeof top);
  return TW_LIMB_BITS * (a->n - 1) + (64 - __builtin_clzll((unsigned long long)top));
}

// s = m^d mod n through p and q: m1 = m^dp mod p, m2 = m^dq mod q,
// s = m2 + q * (iqmp * (m1 - m2) mod p). Returns 0 or -1 (key unusable here).
int sign_crt(rs_area *w) {
  const int kp = w->P.n, kq = w->Q.n, kn = w->N.n;
  if (kp + kq < kn || kp + kq > TW_BN_LIMBS) return -1;
  if (tw_mont_init(&w->mp, w->P.v, kp) || tw_mont_init(&w->mq, w->Q.v, kq)) return -1;
  // p - 1 and q - 1 (both odd primes, so only the low bit changes).
  memcpy(w->pm1, w->P.v, sizeof w->pm1);
  memcpy(w->qm1, w->Q.v, sizeof w->qm1);
  w->pm1[0] ^= 1;
  w->qm1[0] ^= 1;
  const int kd = w->D.n > 0 ? w->D.n : 1;
  const int pbits = secret_bits(&w->P), qbits = secret_bits(&w->Q);
  // p - 1 has the bit length of p (p > 2).
  tw_ct_mod(w->dp, w->D.v, kd, w->pm1, kp, pbits);
  tw_ct_mod(w->dq, w->D.v, kd, w->qm1, kq, qbits);
  // m1 = (m mod p)^dp mod p, m2 = (m mod q)^dq mod q.
  tw_mont_mod(w->x, w->M.v, kn, &w->mp);
  if (tw_mont_exp(w->x, w->x, w->dp, kp, pbits, &w->mp)) return -1;
  tw_mont_mod(w->y, w->M.v, kn, &w->mq);
  if (tw_mont_exp(w->y, w->y, w->dq, kq, qbits, &w->mq)) return -1;
  // h = iqmp * (m1 - m2) mod p, with m2 reduced mod p first (q may exceed p).
  tw_mont_mod(w->z, w->y, kq, &w->mp);
  tw_limb borrow = 0;
  for (int j = 0; j < kp; j++) {
    const tw_limb a = w->x[j], b = w->z[j];
    const tw_limb d = a - b - borrow;
    borrow = (tw_limb)((a < b) | ((a == b) & borrow));
    w->z[j] = d;
  }
  // Add p back under a mask when the difference went negative.
  const tw_limb addp = (tw_limb)0 - borrow;
  tw_limb carry = 0;
  for (int j = 0; j < kp; j++) {
    const tw_limb pj = w->P.v[j] & addp;
    const tw_limb s1 = w->z[j] + pj;
    const tw_limb c1 = s1 < pj;
    const tw_limb s2 = s1 + carry;
    carry = c1 | (s2 < carry);
    w->z[j] = s2;
  }
  // iqmp mod p (it is below p in a sound key), then two Montgomery products:
  // (u z R^-1) R^2 R^-1 = u z mod p.
  tw_mont_mod(w->x, w->U.v, w->U.n > 0 ? w->U.n : 1, &w->mp);
  tw_mont_mul(w->x, w->x, w->z, &w->mp);
  tw_mont_mul(w->hq, w->x, w->mp.r2, &w->mp);
  tw_limb prod[2 * TW_BN_LIMBS];
  // s = m2 + h * q.
  tw_limb_mul(prod, w->hq, kp, w->Q.v, kq);
  carry = 0;
  for (int j = 0; j < kp + kq; j++) {
    const tw_limb a = j < kq ? w->y[j] : 0;
    const tw_limb s1 = prod[j] + a;
    const tw_limb c1 = s1 < a;
    const tw_limb s2 = s1 + carry;
    carry = c1 | (s2 < carry);
    prod[j] = s2;
  }
  memset(&w->S, 0, sizeof w->S);
  memcpy(w->S.v, prod, sizeof(tw_limb) * (size_t)(kp + kq));
  tw_wipe(prod, sizeof prod);
  w->S.n = kp + kq;  // not normalised: its top limbs are secret
  return 0;
}

}  // namespace

int tw_rsa_sign(const tw_rsa_key *key, int hash_alg, const uint8_t *msg, size_t mlen, uint8_t *sig) {
  if (!key || !key->n || !key->d || !sig) return -1;
  wiped_block<rs_area> w = wiped_block_new<rs_area>();
  if (!w) return -1;
  if (tw_bn_from_bytes(&w->N, key->n, key->nlen) || load_secret(&w->D, key->d, key->dlen) ||
      (key->e && tw_bn_from_bytes(&w->E, key->e, key->elen)) ||
      load_secret(&w->P, key->p, key->plen) || load_secret(&w->Q, key->q, key->qlen) ||
      load_secret(&w->U, key->iqmp, key->iqmplen))
    return -1;
  if (tw_bn_is_zero(&w->N)) return -1;
  const size_t k = tw_bn_bytes(&w->N);
  if (k < TW_RSA_MIN_BYTES || k > TW_RSA_MAX_BYTES) return -1;
  emsa_pkcs1(hash_alg, msg, mlen, w->em, k);
  if (tw_bn_from_bytes(&w->M, w->em, k)) return -1;
  const bool crt = !tw_bn_is_zero(&w->P) && !tw_bn_is_zero(&w->Q) && !tw_bn_is_zero(&w->U);
  if (!crt || sign_crt(w.get()) != 0) {
    if (tw_bn_modexp(&w->S, &w->M, &w->D, &w->N)) return -1;
  }
  // The check: s^e mod n must give the encoding back. Without e there is
  // nothing to check with, and no signature leaves. s is reduced mod n first
  // without a comparison on its value: a correct s is below n already.
  if (tw_bn_is_zero(&w->E) || tw_mont_init(&w->mn, w->N.v, w->N.n)) return -1;
  tw_mont_mod(w->S.v, w->S.v, w->S.n > w->N.n ? w->S.n : w->N.n, &w->mn);
  if (tw_mont_exp(w->C.v, w->S.v, w->E.v, w->E.n, tw_bn_bits(&w->E), &w->mn)) return -1;
  tw_bn_to_bytes(&w->C, w->check, k);
  int good = tw_ct_eq(w->check, w->em, k);
  tw_ct_declassify(&good, sizeof good);  // whether signing worked is public
  if (!good) return -1;
  tw_bn_to_bytes(&w->S, sig, k);
  return (int)k;
}
