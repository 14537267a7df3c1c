// OpenSSH private key files ("openssh-key-v1"): armour, base64 body, header,
// bcrypt_pbkdf with AES-256-CTR, AES-256-CBC or AES-256-GCM decryption,
// Ed25519 and RSA private sections.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/crypto_pbe.h"
#include "keys/keyload.h"
#include "keys/keys.h"

namespace {

constexpr char PEM_BEGIN[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char PEM_END[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr char KEY_MAGIC[] = "openssh-key-v1";  // followed by one zero byte
constexpr size_t KEY_MAGIC_LEN = sizeof KEY_MAGIC;  // including the zero byte
constexpr size_t CIPHER_NAME_MAX = 31;
constexpr size_t KDF_NAME_MAX = 32;
constexpr size_t KEY_TYPE_MAX = 63;
constexpr size_t BCRYPT_SALT_MAX = 64;
constexpr uint32_t BCRYPT_ROUNDS_MAX = 4096;
constexpr size_t AES256_KEY_LEN = 32;
constexpr size_t KDF_OUT_LEN = AES256_KEY_LEN + 16;  // AES-256 key and initial counter block
constexpr size_t GCM_TAG_LEN = 16;

// The ciphers ssh-keygen protects a key with: the IV length the KDF gives
// after the key, and the tag that follows the private section.
struct key_cipher {
  const char *name;
  int id;
  size_t ivlen;
  size_t taglen;
};
constexpr int KC_NONE = 0, KC_CTR = 1, KC_CBC = 2, KC_GCM = 3;
constexpr key_cipher key_ciphers[] = {
    {"none", KC_NONE, 0, 0},
    {"aes256-ctr", KC_CTR, 16, 0},
    {"aes256-cbc", KC_CBC, 16, 0},
    {"aes256-gcm@openssh.com", KC_GCM, 12, GCM_TAG_LEN},
};

__attribute__((format(printf, 3, 4))) int fail(char *err, size_t ec, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  key_vfail(nullptr, 0, err, ec, fmt, ap);
  va_end(ap);
  return -1;
}

// fail() that also says why the key cannot be used, for callers that skip
// an unusable key and try the next way in.
__attribute__((format(printf, 5, 6))) int fail_why(int *why, int reason, char *err, size_t ec,
                                                   const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  key_vfail(why, reason, err, ec, fmt, ap);
  va_end(ap);
  return -1;
}

bool name_is(const uint8_t *p, size_t n, const char *want) {
  size_t wl = std::strlen(want);
  return n == wl && std::memcmp(p, want, n) == 0;
}


// Heap copy of a big-endian string; a zero length still gets a one-byte block.
uint8_t *dup_bytes(const uint8_t *p, size_t n) {
  auto *q = static_cast<uint8_t *>(std::malloc(n ? n : 1));
  if (q && n) std::memcpy(q, p, n);
  return q;
}

}  // namespace


int read_pem_body(const char *pem, uint8_t *out, size_t cap, size_t *outlen) {
  if (outlen) *outlen = 0;
  if (!pem || !out || !outlen) return -1;
  const char *b = std::strstr(pem, PEM_BEGIN);
  if (!b) return -1;
  const char *body = b + sizeof PEM_BEGIN - 1;
  const char *e = std::strstr(body, PEM_END);
  if (!e || e == body) return -1;
  int r = b64_decode(body, static_cast<size_t>(e - body), out, cap);
  if (r <= 0) return -1;
  *outlen = static_cast<size_t>(r);
  return 0;
}

namespace {

// Derives key and IV from the passphrase with bcrypt_pbkdf and decrypts the
// private section in place; a GCM tag is checked before anything is
// decrypted.
int decrypt_section(const key_cipher &kc, const uint8_t *kdf, size_t kdflen, const uint8_t *kdfopt,
                    size_t kdfoptlen, uint8_t *priv, size_t privlen, const uint8_t *tag,
                    const char *passphrase, char *err, size_t ec, int *why) {
  if (!name_is(kdf, kdflen, "bcrypt"))
    return fail_why(why, KEY_WHY_UNSUPPORTED, err, ec, "unsupported KDF (only none/bcrypt)");
  rbuf o;
  rb_init(&o, kdfopt, kdfopt ? kdfoptlen : 0);
  size_t saltlen = 0;
  const uint8_t *salt = rb_str(&o, &saltlen);
  uint32_t rounds = rb_u32(&o);
  if (o.err || !salt || saltlen == 0 || saltlen > BCRYPT_SALT_MAX)
    return fail(err, ec, "bad bcrypt KDF params");
  if (rounds == 0 || rounds > BCRYPT_ROUNDS_MAX) return fail(err, ec, "bad bcrypt rounds");
  if (!passphrase || !passphrase[0])
    return fail_why(why, KEY_WHY_NEED_PASSPHRASE, err, ec, "key is encrypted: passphrase required");

  wiped<uint8_t[KDF_OUT_LEN]> km;
  const size_t kmlen = AES256_KEY_LEN + kc.ivlen;
  if (bcrypt_pbkdf(passphrase, std::strlen(passphrase), salt, saltlen, km.data(), kmlen, rounds) != 0)
    return fail(err, ec, "bcrypt_pbkdf failed");
  const uint8_t *iv = km.data() + AES256_KEY_LEN;
  if (kc.id == KC_CTR) {
    wiped<tw_aesctr_ctx> ctr;
    tw_aesctr_init(ctr.data(), km.data(), 256, iv);
    if (privlen) tw_aesctr_xor(ctr.data(), priv, privlen);
  } else if (kc.id == KC_CBC) {
    if (tw_aescbc_decrypt(km.data(), 256, iv, priv, privlen) != 0)
      return fail(err, ec, "private section is not a whole number of AES blocks");
  } else {
    wiped<tw_gcm_ctx> gcm;
    tw_gcm_init(gcm.data(), km.data(), 256, iv);
    if (tw_gcm_open(gcm.data(), nullptr, 0, priv, privlen, tag) != 0)
      return fail(err, ec, "check ints differ (wrong passphrase or corrupt)");
  }
  return 0;
}

}  // namespace

int decrypt_priv(const char *kdf, size_t kdflen, const uint8_t *kdfopt, size_t kdfoptlen,
                 uint8_t *priv, size_t privlen, const char *passphrase, char *err, size_t ec) {
  const auto *kn = reinterpret_cast<const uint8_t *>(kdf);
  if (kdf && name_is(kn, kdflen, "none")) return 0;
  if (!kdf) return fail(err, ec, "unsupported KDF (only none/bcrypt)");
  return decrypt_section(key_ciphers[KC_CTR], kn, kdflen, kdfopt, kdfoptlen, priv, privlen, nullptr,
                         passphrase, err, ec, nullptr);
}

namespace {

// The public header of a key file and where its private section lies (all
// pointers into the decoded file).
struct key_header {
  const key_cipher *cipher;
  const uint8_t *tag;  // the GCM tag after the private section
  const uint8_t *kdf;
  size_t kdflen;
  const uint8_t *kdfopt;
  size_t kdfoptlen;
  const uint8_t *priv;
  size_t privlen;
};

// Reads the magic, cipher, KDF, key count, public key and private section.
int read_key_header(rbuf *r, key_header *h, char *err, size_t ec, int *why) {
  const uint8_t *magic = rb_raw(r, KEY_MAGIC_LEN);
  if (!magic || std::memcmp(magic, KEY_MAGIC, KEY_MAGIC_LEN) != 0)
    return fail(err, ec, "not an openssh-key-v1 file");

  size_t clen = 0;
  const uint8_t *cipher = rb_str(r, &clen);
  h->kdf = rb_str(r, &h->kdflen);
  h->kdfopt = rb_str(r, &h->kdfoptlen);
  if (r->err || !cipher || !h->kdf || !h->kdfopt || clen > CIPHER_NAME_MAX || h->kdflen > KDF_NAME_MAX)
    return fail(err, ec, "truncated key header");

  h->cipher = nullptr;
  for (const key_cipher &kc : key_ciphers)
    if (name_is(cipher, clen, kc.name)) h->cipher = &kc;
  if (!h->cipher) {
    char cname[CIPHER_NAME_MAX + 1];
    std::memcpy(cname, cipher, clen);
    cname[clen] = 0;
    return fail_why(why, KEY_WHY_UNSUPPORTED, err, ec,
                    "unsupported cipher '%s' (read: none, aes256-ctr, aes256-cbc, aes256-gcm@openssh.com)",
                    cname);
  }

  if (rb_u32(r) != 1) return fail(err, ec, "exactly one key expected");

  size_t publen = 0;
  const uint8_t *pub = rb_str(r, &publen);
  h->priv = rb_str(r, &h->privlen);
  h->tag = h->cipher->taglen ? rb_raw(r, h->cipher->taglen) : nullptr;
  if (r->err || !pub || !h->priv) return fail(err, ec, "truncated key file");
  return 0;
}

// Reads an Ed25519 private key (public key, secret key) into `k` and writes
// its public-key blob.
int read_ed25519_private(rbuf *s, hostkey *k, wbuf *blob, char *err, size_t ec) {
  size_t pl = 0, sl = 0;
  const uint8_t *ep = rb_str(s, &pl);
  if (!ep || pl != ED25519_PUB_LEN) return fail(err, ec, "bad ed25519 public");
  const uint8_t *es = rb_str(s, &sl);
  if (!es || sl != ED25519_SEC_LEN) return fail(err, ec, "bad ed25519 secret");
  k->type = HOSTKEY_ED25519;
  std::memcpy(k->ed_pub, ep, ED25519_PUB_LEN);
  std::memcpy(k->ed_sec, es, ED25519_SEC_LEN);
  // The secret key ends with a copy of the public key.
  if (!tw_ct_eq(k->ed_sec + ED25519_SEC_LEN - ED25519_PUB_LEN, k->ed_pub, ED25519_PUB_LEN))
    return fail(err, ec, "ed25519 secret/public mismatch");
  wb_cstr(blob, "ssh-ed25519");
  wb_str(blob, k->ed_pub, ED25519_PUB_LEN);
  if (blob->oom) return fail(err, ec, "oom");
  if (blob->len > HOSTKEY_BLOB_MAX) return fail(err, ec, "blob too large");
  return 0;
}

// Reads an RSA private key (n, e, d, iqmp, p, q) into `k` and writes its
// public-key blob.
int read_rsa_private(rbuf *s, hostkey *k, wbuf *blob, char *err, size_t ec) {
  size_t nl = 0, el = 0, dl = 0;
  const uint8_t *n = rb_mpint(s, &nl);
  const uint8_t *e = rb_mpint(s, &el);
  const uint8_t *d = rb_mpint(s, &dl);
  size_t ul = 0, pl = 0, ql = 0;
  const uint8_t *iqmp = rb_mpint(s, &ul);
  const uint8_t *p = rb_mpint(s, &pl);
  const uint8_t *q = rb_mpint(s, &ql);
  if (s->err || !n || !e || !d || !iqmp || !p || !q) return fail(err, ec, "bad rsa key");
  if (nl < TW_RSA_MIN_BYTES || nl > TW_RSA_MAX_BYTES) return fail(err, ec, "rsa key must be 2048..8192 bits");
  k->type = HOSTKEY_RSA;
  k->rsa_n = dup_bytes(n, nl);
  k->rsa_e = dup_bytes(e, el);
  k->rsa_d = dup_bytes(d, dl);
  k->rsa_iqmp = dup_bytes(iqmp, ul);
  k->rsa_p = dup_bytes(p, pl);
  k->rsa_q = dup_bytes(q, ql);
  if (!k->rsa_n || !k->rsa_e || !k->rsa_d || !k->rsa_iqmp || !k->rsa_p || !k->rsa_q)
    return fail(err, ec, "oom");
  k->rsa_nlen = nl;
  k->rsa_elen = el;
  k->rsa_dlen = dl;
  k->rsa_iqmplen = ul;
  k->rsa_plen = pl;
  k->rsa_qlen = ql;
  wb_cstr(blob, "ssh-rsa");
  wb_mpint(blob, e, el);
  wb_mpint(blob, n, nl);
  if (blob->oom) return fail(err, ec, "oom");
  if (blob->len > HOSTKEY_BLOB_MAX) return fail(err, ec, "rsa key too large");
  return 0;
}

// Reads an ECDSA private key (curve name, public point, private scalar as an
// mpint) of type `ktype` into `k` and writes its public-key blob; the
// scalar must give the point.
int read_ecdsa_private(rbuf *s, const char *ktype, hostkey *k, char *err, size_t ec) {
  size_t cl = 0, ql = 0, dl = 0;
  const uint8_t *curve = rb_str(s, &cl);
  const uint8_t *q = rb_str(s, &ql);
  const uint8_t *d = rb_mpint(s, &dl);
  if (s->err || !curve || !q || !d) return fail(err, ec, "bad ecdsa key");
  // The blob's curve name is the type's suffix ("ecdsa-sha2-nistp256").
  const char *suffix = std::strrchr(ktype, '-');
  if (!suffix || !name_is(curve, cl, suffix + 1)) return fail(err, ec, "ecdsa curve does not match the key type");
  return key_set_ecdsa(k, ktype, d, dl, q, ql, err, ec);
}

bool is_ecdsa_type(const char *t) { return key_ecdsa_hash(t) >= 0; }

}  // namespace

int key_parse_openssh(const char *pem, const char *want, const char *passphrase, hostkey *k, char *err,
                      size_t ec, int *why) {
  if (err && ec > 0) err[0] = 0;
  if (why) *why = KEY_WHY_BAD;
  if (!k) return fail(err, ec, "oom");
  std::memset(k, 0, sizeof *k);

  // The decoded file and the private section may hold the key in clear.
  secret_buf file;
  if (file.resize(KEYFILE_MAX) != 0) return fail(err, ec, "oom");
  size_t flen = 0;
  if (read_pem_body(pem, file.data(), KEYFILE_MAX, &flen) != 0)
    return fail(err, ec, "not an OPENSSH PRIVATE KEY block");

  rbuf r;
  rb_init(&r, file.data(), flen);
  key_header h{};
  if (read_key_header(&r, &h, err, ec, why) != 0) return -1;

  secret_buf priv;
  if (priv.assign(h.priv, h.privlen) != 0) return fail(err, ec, "oom");

  // Whether anything is decrypted is decided by the KDF name alone.
  if (!name_is(h.kdf, h.kdflen, "none")) {
    // A file naming a KDF but the cipher "none" is read as AES-256-CTR.
    const key_cipher &kc = h.cipher->id == KC_NONE ? key_ciphers[KC_CTR] : *h.cipher;
    if (decrypt_section(kc, h.kdf, h.kdflen, h.kdfopt, h.kdfoptlen, priv.data(), priv.size(), h.tag,
                        passphrase, err, ec, why) != 0)
      return -1;
  }

  rbuf s;
  rb_init(&s, priv.data(), priv.size());
  uint32_t check1 = rb_u32(&s);
  uint32_t check2 = rb_u32(&s);
  if (check1 != check2) return fail(err, ec, "check ints differ (wrong passphrase or corrupt)");

  char ktype[KEY_TYPE_MAX + 1];
  if (rb_cstr(&s, ktype, sizeof ktype) != 0)
    return want ? fail(err, ec, "key type is not %s", want) : fail(err, ec, "truncated key file");
  const bool ed = std::strcmp(ktype, "ssh-ed25519") == 0, rsa = std::strcmp(ktype, "ssh-rsa") == 0;
  if (want && std::strcmp(ktype, want) != 0) return fail(err, ec, "key type is not %s", want);
  if (!ed && !rsa && !is_ecdsa_type(ktype))
    return fail_why(why, KEY_WHY_UNSUPPORTED, err, ec,
                    "unsupported key type '%.40s' (read: ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256/384/521)", ktype);

  if (is_ecdsa_type(ktype)) return read_ecdsa_private(&s, ktype, k, err, ec);
  wbuf_scope blob;
  int rc = ed ? read_ed25519_private(&s, k, &blob.b, err, ec) : read_rsa_private(&s, k, &blob.b, err, ec);
  if (rc != 0) return -1;

  std::memcpy(k->blob, blob.b.p, blob.b.len);
  k->bloblen = blob.b.len;
  return 0;
}

int key_parse_private(const char *pem, const char *want, const char *passphrase, hostkey *k,
                      char *err, size_t ec) {
  return key_parse_openssh(pem, want, passphrase, k, err, ec, nullptr);
}
