// OpenSSH private key files ("openssh-key-v1"): armour, base64 body, header,
// bcrypt_pbkdf + AES-256-CTR decryption, Ed25519 and RSA private sections.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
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
constexpr size_t RSA_N_MIN = 256;   // 2048 bits
constexpr size_t RSA_N_MAX = 1024;  // 8192 bits
constexpr size_t KDF_OUT_LEN = 48;  // AES-256 key and initial counter block

// A heap block that is wiped before it is released: it may hold the private
// key in clear.
struct wiped_block {
  uint8_t *p = nullptr;
  size_t n = 0;
  explicit wiped_block(size_t len)
      : p(static_cast<uint8_t *>(std::malloc(len ? len : 1))), n(len ? len : 1) {}
  ~wiped_block() {
    if (p) {
      tw_wipe(p, n);
      std::free(p);
    }
  }
  wiped_block(const wiped_block &) = delete;
  wiped_block &operator=(const wiped_block &) = delete;
};

// A wbuf released (and so wiped) on scope exit.
struct scoped_wbuf {
  wbuf b;
  scoped_wbuf() { wb_init(&b, 0); }
  ~scoped_wbuf() { wb_free(&b); }
  scoped_wbuf(const scoped_wbuf &) = delete;
  scoped_wbuf &operator=(const scoped_wbuf &) = delete;
};

__attribute__((format(printf, 3, 4))) int fail(char *err, size_t ec, const char *fmt, ...) {
  if (err && ec > 0) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, ec, fmt, ap);
    va_end(ap);
  }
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

int decrypt_priv(const char *kdf, size_t kdflen, const uint8_t *kdfopt, size_t kdfoptlen,
                 uint8_t *priv, size_t privlen, const char *passphrase, char *err, size_t ec) {
  const auto *kn = reinterpret_cast<const uint8_t *>(kdf);
  if (kdf && name_is(kn, kdflen, "none")) return 0;
  if (!kdf || !name_is(kn, kdflen, "bcrypt")) return fail(err, ec, "unsupported KDF (only none/bcrypt)");

  rbuf o;
  rb_init(&o, kdfopt, kdfopt ? kdfoptlen : 0);
  size_t saltlen = 0;
  const uint8_t *salt = rb_str(&o, &saltlen);
  uint32_t rounds = rb_u32(&o);
  if (o.err || !salt || saltlen == 0 || saltlen > BCRYPT_SALT_MAX)
    return fail(err, ec, "bad bcrypt KDF params");
  if (rounds == 0 || rounds > BCRYPT_ROUNDS_MAX) return fail(err, ec, "bad bcrypt rounds");
  if (!passphrase || !passphrase[0]) return fail(err, ec, "key is encrypted: passphrase required");

  wiped<uint8_t[KDF_OUT_LEN]> km;
  if (bcrypt_pbkdf(passphrase, std::strlen(passphrase), salt, saltlen, km.data(), KDF_OUT_LEN, rounds) != 0)
    return fail(err, ec, "bcrypt_pbkdf failed");
  wiped<tw_aesctr_ctx> ctr;
  tw_aesctr_init(ctr.data(), km.data(), 256, km.data() + 32);
  if (privlen) tw_aesctr_xor(ctr.data(), priv, privlen);
  return 0;
}

int key_parse_private(const char *pem, const char *want, const char *passphrase, hostkey *k,
                      char *err, size_t ec) {
  if (err && ec > 0) err[0] = 0;
  if (!k) return fail(err, ec, "oom");
  std::memset(k, 0, sizeof *k);
  if (!want) want = "";

  wiped_block file(KEYFILE_MAX);
  if (!file.p) return fail(err, ec, "oom");
  size_t flen = 0;
  if (read_pem_body(pem, file.p, KEYFILE_MAX, &flen) != 0)
    return fail(err, ec, "not an OPENSSH PRIVATE KEY block");

  rbuf r;
  rb_init(&r, file.p, flen);
  const uint8_t *magic = rb_raw(&r, KEY_MAGIC_LEN);
  if (!magic || std::memcmp(magic, KEY_MAGIC, KEY_MAGIC_LEN) != 0)
    return fail(err, ec, "not an openssh-key-v1 file");

  size_t clen = 0, klen = 0, olen = 0;
  const uint8_t *cipher = rb_str(&r, &clen);
  const uint8_t *kdf = rb_str(&r, &klen);
  const uint8_t *kdfopt = rb_str(&r, &olen);
  if (r.err || !cipher || !kdf || !kdfopt || clen > CIPHER_NAME_MAX || klen > KDF_NAME_MAX)
    return fail(err, ec, "truncated key header");

  bool cipher_none = name_is(cipher, clen, "none");
  if (!cipher_none && !name_is(cipher, clen, "aes256-ctr")) {
    char cname[CIPHER_NAME_MAX + 1];
    std::memcpy(cname, cipher, clen);
    cname[clen] = 0;
    return fail(err, ec, "unsupported cipher '%s' (only none/aes256-ctr)", cname);
  }

  if (rb_u32(&r) != 1) return fail(err, ec, "exactly one key expected");

  size_t publen = 0, privlen = 0;
  const uint8_t *pub = rb_str(&r, &publen);
  const uint8_t *priv_in = rb_str(&r, &privlen);
  if (r.err || !pub || !priv_in) return fail(err, ec, "truncated key file");

  wiped_block priv(privlen);
  if (!priv.p) return fail(err, ec, "oom");
  if (privlen) std::memcpy(priv.p, priv_in, privlen);

  // Whether anything is decrypted is decided by the KDF name alone.
  if (!(cipher_none && name_is(kdf, klen, "none"))) {
    if (decrypt_priv(reinterpret_cast<const char *>(kdf), klen, kdfopt, olen, priv.p, privlen,
                     passphrase, err, ec) != 0)
      return -1;
  }

  rbuf s;
  rb_init(&s, priv.p, privlen);
  uint32_t check1 = rb_u32(&s);
  uint32_t check2 = rb_u32(&s);
  if (check1 != check2) return fail(err, ec, "check ints differ (wrong passphrase or corrupt)");

  char ktype[KEY_TYPE_MAX + 1];
  if (rb_cstr(&s, ktype, sizeof ktype) != 0 || std::strcmp(ktype, want) != 0)
    return fail(err, ec, "key type is not %s", want);

  scoped_wbuf blob;
  if (std::strcmp(want, "ssh-ed25519") == 0) {
    size_t pl = 0, sl = 0;
    const uint8_t *ep = rb_str(&s, &pl);
    if (!ep || pl != 32) return fail(err, ec, "bad ed25519 public");
    const uint8_t *es = rb_str(&s, &sl);
    if (!es || sl != 64) return fail(err, ec, "bad ed25519 secret");
    k->type = 1;
    std::memcpy(k->ed_pub, ep, 32);
    std::memcpy(k->ed_sec, es, 64);
    if (!tw_ct_eq(k->ed_sec + 32, k->ed_pub, 32)) return fail(err, ec, "ed25519 secret/public mismatch");
    wb_cstr(&blob.b, "ssh-ed25519");
    wb_str(&blob.b, k->ed_pub, 32);
    if (blob.b.oom) return fail(err, ec, "oom");
    if (blob.b.len > HOSTKEY_BLOB_MAX) return fail(err, ec, "blob too large");
  } else {
    size_t nl = 0, el = 0, dl = 0;
    const uint8_t *n = rb_mpint(&s, &nl);
    const uint8_t *e = rb_mpint(&s, &el);
    const uint8_t *d = rb_mpint(&s, &dl);
    if (s.err || !n || !e || !d) return fail(err, ec, "bad rsa key");
    if (nl < RSA_N_MIN || nl > RSA_N_MAX) return fail(err, ec, "rsa key must be 2048..8192 bits");
    k->type = 2;
    k->rsa_n = dup_bytes(n, nl);
    k->rsa_e = dup_bytes(e, el);
    k->rsa_d = dup_bytes(d, dl);
    if (!k->rsa_n || !k->rsa_e || !k->rsa_d) return fail(err, ec, "oom");
    k->rsa_nlen = nl;
    k->rsa_elen = el;
    k->rsa_dlen = dl;
    wb_cstr(&blob.b, "ssh-rsa");
    wb_mpint(&blob.b, e, el);
    wb_mpint(&blob.b, n, nl);
    if (blob.b.oom) return fail(err, ec, "oom");
    if (blob.b.len > HOSTKEY_BLOB_MAX) return fail(err, ec, "rsa key too large");
  }

  std::memcpy(k->blob, blob.b.p, blob.b.len);
  k->bloblen = blob.b.len;
  return 0;
}
