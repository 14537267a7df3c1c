// Public-key and signature blobs (RFC 4253 section 6.6, RFC 8709, RFC 8332),
// fingerprints, signing and verification.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "keys/keys_ecdsa.h"

namespace {

constexpr size_t ALG_NAME_MAX = 31;
constexpr size_t RSA_SIG_MAX = TW_RSA_MAX_BYTES;  // a signature is as long as the modulus

// Signature algorithm names, each with the key type it belongs to and the
// RSA hash it selects (0 for Ed25519). "ssh-rsa" (SHA-1) is absent on
// purpose: it is never produced and never accepted.
struct sig_alg {
  const char *name;
  int key_type;  // hostkey type
  int hash;
};
constexpr sig_alg SIG_ALGS[] = {
    {"ssh-ed25519", HOSTKEY_ED25519, 0},
    {"rsa-sha2-256", HOSTKEY_RSA, TW_HASH_SHA256},
    {"rsa-sha2-512", HOSTKEY_RSA, TW_HASH_SHA512},
    // ECDSA: the algorithm is the key type; the curve fixes the hash.
    {"ecdsa-sha2-nistp256", HOSTKEY_ECDSA, 0},
    {"ecdsa-sha2-nistp384", HOSTKEY_ECDSA, 0},
    {"ecdsa-sha2-nistp521", HOSTKEY_ECDSA, 0},
};

const sig_alg *find_alg(const char *alg) {
  if (!alg) return nullptr;
  for (const auto &a : SIG_ALGS)
    if (std::strcmp(a.name, alg) == 0) return &a;
  return nullptr;
}

// libsodium refuses a null message pointer in some builds; give it a byte.
const uint8_t *nonnull(const uint8_t *m) {
  static const uint8_t empty = 0;
  return m ? m : &empty;
}

// Wipes and releases one of a hostkey's heap strings (null is harmless).
void free_wiped(uint8_t *p, size_t n) {
  if (!p) return;
  tw_wipe(p, n);
  std::free(p);
}

}  // namespace

int key_verify(const uint8_t *blob, size_t bloblen, const char *alg, const uint8_t *sigblob,
               size_t siglen, const uint8_t *m, size_t mlen) {
  const sig_alg *a = find_alg(alg);
  if (!a || !blob || !sigblob || (!m && mlen)) return -1;

  rbuf kb;
  rb_init(&kb, blob, bloblen);
  char ktype[ALG_NAME_MAX + 1];
  if (rb_cstr(&kb, ktype, sizeof ktype) != 0) return -1;

  rbuf sb;
  rb_init(&sb, sigblob, siglen);
  char salg[ALG_NAME_MAX + 1];
  if (rb_cstr(&sb, salg, sizeof salg) != 0 || std::strcmp(salg, alg) != 0) return -1;
  size_t slen = 0;
  const uint8_t *sig = rb_str(&sb, &slen);
  if (!sig || sb.err || rb_left(&sb) != 0) return -1;

  if (a->key_type == HOSTKEY_ECDSA) {
    if (std::strcmp(ktype, alg) != 0) return -1;
    return ecdsa_verify_blob(ktype, &kb, sig, slen, m, mlen);
  }
  if (a->key_type == HOSTKEY_ED25519) {
    if (std::strcmp(ktype, "ssh-ed25519") != 0) return -1;
    size_t pl = 0;
    const uint8_t *pub = rb_str(&kb, &pl);
    if (!pub || pl != crypto_sign_ed25519_PUBLICKEYBYTES || slen != crypto_sign_ed25519_BYTES) return -1;
    if (tw_sodium_ready() != 0) return -1;
    return crypto_sign_ed25519_verify_detached(sig, nonnull(m), mlen, pub) == 0 ? 0 : -1;
  }

  if (std::strcmp(ktype, "ssh-rsa") != 0) return -1;
  size_t el = 0, nl = 0;
  const uint8_t *e = rb_mpint(&kb, &el);
  const uint8_t *n = rb_mpint(&kb, &nl);
  if (kb.err || !e || !n) return -1;
  return tw_rsa_verify(n, nl, e, el, a->hash, nonnull(m), mlen, sig, slen) == 0 ? 0 : -1;
}

int key_sign(const hostkey *k, const char *alg, const uint8_t *m, size_t mlen, wbuf *sb) {
  const sig_alg *a = find_alg(alg);
  if (!k || !a || !sb || (!m && mlen) || k->type != a->key_type) return -1;

  wiped<uint8_t[RSA_SIG_MAX]> sig;
  size_t slen = 0;
  if (a->key_type == HOSTKEY_ECDSA) {
    // The algorithm must be the key's own type (its curve).
    rbuf kb;
    rb_init(&kb, k->blob, k->bloblen);
    char ktype[ALG_NAME_MAX + 1];
    if (rb_cstr(&kb, ktype, sizeof ktype) != 0 || std::strcmp(ktype, alg) != 0) return -1;
    wbuf_scope inner;
    if (ecdsa_sign_blob(k, nonnull(m), mlen, &inner.b) != 0 || inner.b.len > RSA_SIG_MAX) return -1;
    std::memcpy(sig.data(), inner.b.p, inner.b.len);
    slen = inner.b.len;
  } else if (a->key_type == HOSTKEY_RSA) {
    if (!k->rsa_n || !k->rsa_d) return -1;
    const tw_rsa_key rk{k->rsa_n, k->rsa_e, k->rsa_d, k->rsa_p, k->rsa_q, k->rsa_iqmp,
                        k->rsa_nlen, k->rsa_elen, k->rsa_dlen, k->rsa_plen, k->rsa_qlen, k->rsa_iqmplen};
    int r = tw_rsa_sign(&rk, a->hash, nonnull(m), mlen, sig.data());
    if (r <= 0 || static_cast<size_t>(r) > RSA_SIG_MAX) return -1;
    slen = static_cast<size_t>(r);
  } else {
    if (tw_sodium_ready() != 0) return -1;
    if (crypto_sign_ed25519_detached(sig.data(), nullptr, nonnull(m), mlen, k->ed_sec) != 0) return -1;
    slen = crypto_sign_ed25519_BYTES;
  }

  // Reserve the whole blob first so that a failure appends nothing.
  size_t alen = std::strlen(alg);
  if (wb_reserve(sb, 4 + alen + 4 + slen) != 0) return -1;
  wb_str(sb, alg, alen);
  wb_str(sb, sig.data(), slen);
  return 0;
}


void key_fingerprint(const uint8_t *blob, size_t n, char *out, size_t cap) {
  if (!out || cap == 0) return;
  uint8_t h[TW_SHA256_LEN];
  static const uint8_t empty = 0;
  tw_sha256(blob ? blob : &empty, blob ? n : 0, h);
  char t[64];
  int r = b64_encode(h, sizeof h, t, sizeof t, 1);
  if (r < 0) r = 0;
  t[r] = 0;
  while (r > 0 && t[r - 1] == '=') t[--r] = 0;
  std::snprintf(out, cap, "SHA256:%s", t);
}

void key_free(hostkey *k) {
  if (!k) return;
  free_wiped(k->rsa_n, k->rsa_nlen);
  free_wiped(k->rsa_e, k->rsa_elen);
  free_wiped(k->rsa_d, k->rsa_dlen);
  free_wiped(k->rsa_p, k->rsa_plen);
  free_wiped(k->rsa_q, k->rsa_qlen);
  free_wiped(k->rsa_iqmp, k->rsa_iqmplen);
  tw_wipe(k, sizeof *k);
}
