// ECDSA keys and signatures in SSH form (RFC 5656): blob "ecdsa-sha2-<curve>",
// the curve name, the point as a SEC 1 octet string; signatures as two
// mpints over the digest of the curve's hash (section 6.2.1).
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_ec.h"
#include "keys/keys.h"
#include "keys/keys_ecdsa.h"

static_assert(ECDSA_PRIV_MAX == TW_EC_BYTES_MAX && ECDSA_PUB_MAX == TW_EC_POINT_MAX,
              "the key record holds the largest curve's scalar and point");

namespace {

// One row per curve: the key type (also the signature algorithm), the curve
// name inside the blob, the curve and the hash selector value.
struct ecdsa_type {
  const char *key_type;
  const char *curve_name;
  tw_ec_curve curve;
  int hash;
};
constexpr ecdsa_type ECDSA_TYPES[] = {
    {"ecdsa-sha2-nistp256", "nistp256", TW_EC_P256, 0},
    {"ecdsa-sha2-nistp384", "nistp384", TW_EC_P384, TW_HASH_SEL_SHA384},
    {"ecdsa-sha2-nistp521", "nistp521", TW_EC_P521, 1},
};

const ecdsa_type *type_of(const char *name) {
  if (!name) return nullptr;
  for (const ecdsa_type &t : ECDSA_TYPES)
    if (std::strcmp(t.key_type, name) == 0) return &t;
  return nullptr;
}

const ecdsa_type *type_of_curve(int curve) {
  for (const ecdsa_type &t : ECDSA_TYPES)
    if (t.curve == curve) return &t;
  return nullptr;
}

// The digest of m under the type's hash into out (64 bytes room); its length.
size_t digest_of(const ecdsa_type &t, const uint8_t *m, size_t mlen, uint8_t *out) {
  tw_hash_ctx h;
  tw_hash_init(&h, t.hash);
  if (mlen) tw_hash_update(&h, m, mlen);
  tw_hash_final(&h, out);
  return tw_hash_len(t.hash);
}

// Writes the fixed message msg into err (size ec) and returns -1.
int refuse(char *err, size_t ec, const char *msg) {
  if (err && ec > 0) std::snprintf(err, ec, "%s", msg);
  return -1;
}

}  // namespace

int key_ecdsa_hash(const char *key_type) {
  const ecdsa_type *t = type_of(key_type);
  return t ? t->hash : -1;
}

int key_set_ecdsa(hostkey *k, const char *key_type, const uint8_t *priv, size_t privlen,
                  const uint8_t *pub, size_t publen, char *err, size_t ec) {
  if (!k) return refuse(err, ec, "oom");
  std::memset(k, 0, sizeof *k);
  const ecdsa_type *t = type_of(key_type);
  if (!t) return refuse(err, ec, "unsupported ecdsa key type");
  const size_t fb = tw_ec_bytes(t->curve), pl = tw_ec_point_len(t->curve);
  uint8_t derived[TW_EC_POINT_MAX];
  if (!priv || tw_ec_public(t->curve, priv, privlen, derived) != 0) return refuse(err, ec, "bad ecdsa private key");
  if (pub && (publen != pl || std::memcmp(pub, derived, pl) != 0))
    return refuse(err, ec, "ecdsa private/public mismatch");
  k->type = HOSTKEY_ECDSA;
  k->ec_curve = t->curve;
  std::memcpy(k->ec_pub, derived, pl);
  k->ec_publen = pl;
  // The scalar at the curve's length: leading zeros added or dropped (the
  // range check above allowed only zeros beyond it).
  if (privlen >= fb) {
    std::memcpy(k->ec_priv, priv + (privlen - fb), fb);
  } else {
    std::memcpy(k->ec_priv + (fb - privlen), priv, privlen);
  }
  wbuf_scope blob;
  wb_cstr(&blob.b, t->key_type);
  wb_cstr(&blob.b, t->curve_name);
  wb_str(&blob.b, k->ec_pub, pl);
  if (blob.b.oom) return refuse(err, ec, "oom");
  if (blob.b.len > HOSTKEY_BLOB_MAX) return refuse(err, ec, "blob too large");
  std::memcpy(k->blob, blob.b.p, blob.b.len);
  k->bloblen = blob.b.len;
  return 0;
}

int ecdsa_verify_blob(const char *ktype, rbuf *kb, const uint8_t *sig, size_t siglen, const uint8_t *m,
                      size_t mlen) {
  const ecdsa_type *t = type_of(ktype);
  if (!t || !sig) return -1;
  char cname[16];
  if (rb_cstr(kb, cname, sizeof cname) != 0 || std::strcmp(cname, t->curve_name) != 0) return -1;
  size_t ql = 0;
  const uint8_t *q = rb_str(kb, &ql);
  if (!q || kb->err || rb_left(kb) != 0) return -1;
  rbuf sb;
  rb_init(&sb, sig, siglen);
  size_t rl = 0, sl = 0;
  const uint8_t *r = rb_mpint(&sb, &rl);
  const uint8_t *s = rb_mpint(&sb, &sl);
  if (!r || !s || sb.err || rb_left(&sb) != 0) return -1;
  uint8_t d[TW_SHA512_LEN];
  const size_t dl = digest_of(*t, m, mlen, d);
  return tw_ecdsa_verify(t->curve, q, ql, d, dl, r, rl, s, sl) == 0 ? 0 : -1;
}

int ecdsa_sign_blob(const hostkey *k, const uint8_t *m, size_t mlen, wbuf *out) {
  const ecdsa_type *t = k ? type_of_curve(k->ec_curve) : nullptr;
  if (!t || k->type != HOSTKEY_ECDSA) return -1;
  const size_t fb = tw_ec_bytes(t->curve);
  uint8_t d[TW_SHA512_LEN], r[TW_EC_BYTES_MAX], s[TW_EC_BYTES_MAX];
  const size_t dl = digest_of(*t, m, mlen, d);
  if (tw_ecdsa_sign(t->curve, k->ec_priv, fb, d, dl, r, s) != 0) return -1;
  wb_mpint(out, r, fb);
  wb_mpint(out, s, fb);
  return out->oom ? -1 : 0;
}
