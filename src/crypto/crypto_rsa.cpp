// RSA signatures with EMSA-PKCS1-v1_5 over SHA-256 or SHA-512 (RFC 8017
// sections 8.2 and 9.2).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"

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

struct rs_area {
  tw_bn N, D, M, S;
  uint8_t em[TW_RSA_MAX_BYTES];
};

struct plain_free {
  void operator()(void *p) const { free(p); }
};

struct wipe_free {
  size_t len;
  void operator()(void *p) const {
    tw_wipe(p, len);
    free(p);
  }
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

int tw_rsa_sign(const uint8_t *n, size_t nlen, const uint8_t *d, size_t dlen, int hash_alg,
                const uint8_t *msg, size_t mlen, uint8_t *sig) {
  std::unique_ptr<rs_area, wipe_free> w(static_cast<rs_area *>(calloc(1, sizeof(rs_area))),
                                        wipe_free{sizeof(rs_area)});
  if (!w) return -1;
  if (tw_bn_from_bytes(&w->N, n, nlen) || tw_bn_from_bytes(&w->D, d, dlen)) return -1;
  if (tw_bn_is_zero(&w->N)) return -1;
  const size_t k = tw_bn_bytes(&w->N);
  if (k < TW_RSA_MIN_BYTES || k > TW_RSA_MAX_BYTES) return -1;
  emsa_pkcs1(hash_alg, msg, mlen, w->em, k);
  if (tw_bn_from_bytes(&w->M, w->em, k)) return -1;
  if (tw_bn_modexp(&w->S, &w->M, &w->D, &w->N)) return -1;
  tw_bn_to_bytes(&w->S, sig, k);
  return (int)k;
}
