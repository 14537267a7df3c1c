// Key files in the formats other tools write: traditional PEM RSA (PKCS#1,
// RFC 8017 appendix A.1.2) and EC (SEC 1, RFC 5915), each optionally under
// OpenSSL's DEK-Info encryption, and PKCS#8 (RFC 5958; encrypted under
// PBES2, RFC 8018 section 6.2), plus the dispatch of key_load over every
// format. All DER goes through the strict reader of der.h; every decoded or
// decrypted byte sits in a secret_buf.
#include <sodium.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>  // memmem

#include "crypto/crypto.h"
#include "crypto/crypto_ec.h"
#include "crypto/crypto_pbe.h"
#include "keys/der.h"
#include "keys/keyload.h"
#include "keys/keys.h"

namespace {

// Upper bounds on what a file may ask for: PBKDF2 rounds (OpenSSL writes
// 2048; a few million take seconds, more is a file meant to stall us) and
// the salt.
constexpr uint32_t PBKDF2_ITER_MAX = 4000000;
constexpr size_t PBKDF2_SALT_MAX = 256;
constexpr size_t PEM_LABEL_MAX = 40;
constexpr size_t AES_BLOCK = 16;

// Encoded object identifiers (the contents of the OID value).
constexpr uint8_t OID_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};  // 1.2.840.113549.1.1.1
constexpr uint8_t OID_ED25519[] = {0x2b, 0x65, 0x70};                                   // 1.3.101.112
constexpr uint8_t OID_EC[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};               // 1.2.840.10045.2.1
constexpr uint8_t OID_ED448[] = {0x2b, 0x65, 0x71};                                     // 1.3.101.113
constexpr uint8_t OID_DSA[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};              // 1.2.840.10040.4.1
constexpr uint8_t OID_P256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};             // 1.2.840.10045.3.1.7
constexpr uint8_t OID_P384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};                                 // 1.3.132.0.34
constexpr uint8_t OID_P521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};                                 // 1.3.132.0.35
constexpr uint8_t OID_PBES2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0d};
constexpr uint8_t OID_PBKDF2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};
constexpr uint8_t OID_HMAC_SHA1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x07};
constexpr uint8_t OID_HMAC_SHA256[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09};
constexpr uint8_t OID_AES128_CBC[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
constexpr uint8_t OID_AES192_CBC[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
constexpr uint8_t OID_AES256_CBC[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a};

struct oid_ref {
  const uint8_t *p;
  size_t n;
};
template <size_t N>
constexpr oid_ref ref(const uint8_t (&o)[N]) {
  return {o, N};
}

bool oid_eq(const uint8_t *p, size_t n, oid_ref o) { return n == o.n && std::memcmp(p, o.p, n) == 0; }

__attribute__((format(printf, 5, 6))) int fail(int *why, int reason, char *err, size_t ec, const char *fmt,
                                               ...) {
  va_list ap;
  va_start(ap, fmt);
  key_vfail(why, reason, err, ec, fmt, ap);
  va_end(ap);
  return -1;
}

uint8_t *dup_bytes(const uint8_t *p, size_t n) {
  auto *q = static_cast<uint8_t *>(std::malloc(n ? n : 1));
  if (q && n) std::memcpy(q, p, n);
  return q;
}

// --- key bodies ---------------------------------------------------------------

// --- EC private keys (SEC 1 ECPrivateKey, RFC 5915) ------------------------------

// The named curves read, by OID, with the SSH key type each one is.
struct ec_named_curve {
  oid_ref oid;
  const char *key_type;
  tw_ec_curve curve;
};
constexpr ec_named_curve ec_curves[] = {
    {ref(OID_P256), "ecdsa-sha2-nistp256", TW_EC_P256},
    {ref(OID_P384), "ecdsa-sha2-nistp384", TW_EC_P384},
    {ref(OID_P521), "ecdsa-sha2-nistp521", TW_EC_P521},
};
constexpr const char *EC_CURVES_READ = "(read: prime256v1, secp384r1, secp521r1)";

// Reads ECParameters (RFC 5480 section 2.1.1): only a namedCurve is
// accepted; the explicit and implicit forms name no curve this client could
// check a key against. The curve's row, or null with the message.
const ec_named_curve *read_named_curve(der_reader *r, int *why, char *err, size_t ec) {
  const int tag = der_peek(r);
  if (tag == DER_SEQUENCE || tag == DER_NULL)
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "EC key without a named curve %s", EC_CURVES_READ), nullptr;
  size_t ol = 0;
  const uint8_t *oid = der_oid(r, &ol);
  if (!oid) return fail(why, KEY_WHY_BAD, err, ec, "bad EC curve parameters"), nullptr;
  for (const ec_named_curve &c : ec_curves)
    if (oid_eq(oid, ol, c.oid)) return &c;
  char oidtext[64];
  der_oid_text(oid, ol, oidtext, sizeof oidtext);
  return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "unsupported EC curve %s %s", oidtext, EC_CURVES_READ), nullptr;
}

// A public key beside the scalar that is not its own: the key set up from
// the scalar is wiped, so no half-checked key is left behind.
int ec_mismatch(hostkey *k, char *err, size_t ec, int *why) {
  key_free(k);
  return fail(why, KEY_WHY_BAD, err, ec, "ecdsa private/public mismatch");
}

// Loads an ECPrivateKey (DER) into k. `outer` is the curve named around it
// (the PKCS#8 algorithm parameters), or null when the structure must name
// its own. A curve named on both levels must be the same one; the public key,
// when the file has it, must be the scalar's (uncompressed, or compressed with
// the same x and y parity). key_set_ecdsa checks the scalar's range.
int key_from_sec1_ec(const uint8_t *der, size_t n, const ec_named_curve *outer, hostkey *k, char *err, size_t ec,
                     int *why) {
  der_reader r, s, params, pubw;
  der_init(&r, der, n);
  der_enter(&r, DER_SEQUENCE, &s);
  uint32_t version = 99;
  der_uint32(&s, &version);
  size_t dl = 0, ql = 0;
  const uint8_t *d = der_take(&s, DER_OCTET_STRING, &dl);
  const ec_named_curve *inner = nullptr;
  if (der_enter_optional(&s, der_context(0), &params)) {
    if (!(inner = read_named_curve(&params, why, err, ec))) return -1;
    if (!der_done(&params)) return fail(why, KEY_WHY_BAD, err, ec, "bad EC curve parameters");
  }
  const uint8_t *q = nullptr;
  if (der_enter_optional(&s, der_context(1), &pubw)) {
    q = der_take(&pubw, DER_BIT_STRING, &ql);
    // A BIT STRING of whole bytes: no unused bits, then the point.
    if (!q || ql < 2 || q[0] != 0 || !der_done(&pubw))
      return fail(why, KEY_WHY_BAD, err, ec, "bad EC public key field");
    q++;
    ql--;
  }
  if (!d || !der_done(&s) || !der_done(&r)) return fail(why, KEY_WHY_BAD, err, ec, "bad ECPrivateKey structure");
  if (version != 1) return fail(why, KEY_WHY_BAD, err, ec, "unsupported ECPrivateKey version %u", version);
  if (outer && inner && outer != inner) return fail(why, KEY_WHY_BAD, err, ec, "EC key names two different curves");
  const ec_named_curve *c = outer ? outer : inner;
  if (!c) return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "EC key without a named curve %s", EC_CURVES_READ);
  const size_t fb = tw_ec_bytes(c->curve);
  // The scalar is written at the curve's length; a writer that dropped
  // leading zeros is read too, a longer one names the wrong curve.
  if (dl == 0 || dl > fb) return fail(why, KEY_WHY_BAD, err, ec, "EC private key does not fit the curve");
  const bool compressed = q && (q[0] == 0x02 || q[0] == 0x03);
  if (q && (compressed ? ql != 1 + fb : ql != tw_ec_point_len(c->curve)))
    return fail(why, KEY_WHY_BAD, err, ec, "EC public key is not a point of the key's curve");
  char e[96];
  if (key_set_ecdsa(k, c->key_type, d, dl, compressed ? nullptr : q, ql, e, sizeof e) != 0)
    return fail(why, KEY_WHY_BAD, err, ec, "%s", e);
  // Compressed: x is the derived point's, and so is the parity of y.
  if (compressed && (std::memcmp(q + 1, k->ec_pub + 1, fb) != 0 || (q[0] & 1) != (k->ec_pub[2 * fb] & 1)))
    return ec_mismatch(k, err, ec, why);
  return 0;
}

// The private key algorithms of PKCS#8 by OID: the readers of the ones this
// client signs with, and the names of the others for the message.
using pkcs8_reader = int (*)(der_reader *params, const uint8_t *priv, size_t privlen, const uint8_t *pub,
                             size_t publen, hostkey *k, char *err, size_t ec, int *why);

int pkcs8_rsa(der_reader *params, const uint8_t *priv, size_t privlen, const uint8_t *, size_t, hostkey *k,
              char *err, size_t ec, int *) {
  // The parameters of rsaEncryption are NULL (RFC 8017 appendix A.1).
  if (der_peek(params) >= 0 && (!der_null(params) || !der_done(params)))
    return fail(nullptr, 0, err, ec, "bad RSA algorithm parameters");
  return key_from_pkcs1_rsa(priv, privlen, k, err, ec);
}

int pkcs8_ed25519(der_reader *params, const uint8_t *priv, size_t privlen, const uint8_t *pub, size_t publen,
                  hostkey *k, char *err, size_t ec, int *) {
  // RFC 8410 section 7: no parameters; the private key is an OCTET STRING
  // holding the 32-byte seed inside the outer OCTET STRING.
  if (der_peek(params) >= 0) return fail(nullptr, 0, err, ec, "Ed25519 key with parameters");
  der_reader r;
  der_init(&r, priv, privlen);
  size_t seedlen = 0;
  const uint8_t *seed = der_take(&r, DER_OCTET_STRING, &seedlen);
  if (!seed || !der_done(&r) || seedlen != 32) return fail(nullptr, 0, err, ec, "bad Ed25519 private key");
  if (tw_sodium_ready() != 0) return fail(nullptr, 0, err, ec, "libsodium unavailable");
  if (crypto_sign_ed25519_seed_keypair(k->ed_pub, k->ed_sec, seed) != 0)
    return fail(nullptr, 0, err, ec, "bad Ed25519 private key");
  k->type = HOSTKEY_ED25519;
  // A public key given beside it must be the one the seed makes.
  if (pub && (publen != ED25519_PUB_LEN || !tw_ct_eq(pub, k->ed_pub, ED25519_PUB_LEN)))
    return fail(nullptr, 0, err, ec, "Ed25519 public key does not match the private key");
  return 0;
}

int pkcs8_ec(der_reader *params, const uint8_t *priv, size_t privlen, const uint8_t *pub, size_t publen,
             hostkey *k, char *err, size_t ec, int *why) {
  // RFC 5915 section 2 / RFC 5480: the curve is the algorithm's parameter.
  if (der_peek(params) < 0) return fail(why, KEY_WHY_BAD, err, ec, "EC key without curve parameters");
  const ec_named_curve *c = read_named_curve(params, why, err, ec);
  if (!c) return -1;
  if (!der_done(params)) return fail(why, KEY_WHY_BAD, err, ec, "bad EC curve parameters");
  if (key_from_sec1_ec(priv, privlen, c, k, err, ec, why) != 0) return -1;
  if (pub && (publen != k->ec_publen || std::memcmp(pub, k->ec_pub, publen) != 0))
    return ec_mismatch(k, err, ec, why);
  return 0;
}

struct pkcs8_alg {
  oid_ref oid;
  const char *name;
  pkcs8_reader read;  // null: recognised but not read
};
constexpr pkcs8_alg pkcs8_algs[] = {
    {ref(OID_RSA), "RSA", pkcs8_rsa},
    {ref(OID_ED25519), "Ed25519", pkcs8_ed25519},
    {ref(OID_EC), "EC", pkcs8_ec},
    {ref(OID_ED448), "Ed448", nullptr},
    {ref(OID_DSA), "DSA", nullptr},
};

// Writes the public-key blob of a loaded key into k->blob.
int finish_blob(hostkey *k, char *err, size_t ec) {
  wbuf_scope b;
  if (k->type == HOSTKEY_ED25519) {
    wb_cstr(&b.b, "ssh-ed25519");
    wb_str(&b.b, k->ed_pub, ED25519_PUB_LEN);
  } else {
    wb_cstr(&b.b, "ssh-rsa");
    wb_mpint(&b.b, k->rsa_e, k->rsa_elen);
    wb_mpint(&b.b, k->rsa_n, k->rsa_nlen);
  }
  if (b.b.oom) return fail(nullptr, 0, err, ec, "oom");
  if (b.b.len > HOSTKEY_BLOB_MAX) return fail(nullptr, 0, err, ec, "key too large");
  std::memcpy(k->blob, b.b.p, b.b.len);
  k->bloblen = b.b.len;
  return 0;
}

// --- PEM armour ---------------------------------------------------------------

// One "-----BEGIN <label>-----" block: its label, the RFC 1421 headers
// OpenSSL writes for an encrypted traditional key, and the decoded body.
struct pem_block {
  char label[PEM_LABEL_MAX + 1] = {0};
  bool encrypted = false;       // "Proc-Type: 4,ENCRYPTED"
  char dek_alg[32] = {0};       // "DEK-Info: <alg>,<iv hex>"
  uint8_t iv[AES_BLOCK] = {0};
  size_t ivlen = 0;
  secret_buf body;
};

// Finds the first BEGIN line; copies its label. Returns the first byte after
// the line, or null when there is none.
const char *find_begin(const char *text, char *label) {
  const char *b = std::strstr(text, "-----BEGIN ");
  if (!b) return nullptr;
  const char *l = b + 11;
  const char *e = std::strstr(l, "-----");
  if (!e || static_cast<size_t>(e - l) > PEM_LABEL_MAX) return nullptr;
  for (const char *q = l; q < e; q++)
    if (*q == '\n' || *q == '\r') return nullptr;
  std::memcpy(label, l, static_cast<size_t>(e - l));
  label[e - l] = 0;
  return e + 5;
}

// Reads a header line "Name: value" into the block; other headers are
// ignored, as OpenSSL does.
int read_header(pem_block &pb, const char *line, size_t n, char *err, size_t ec) {
  auto starts = [&](const char *w) { return n >= std::strlen(w) && std::strncmp(line, w, std::strlen(w)) == 0; };
  if (starts("Proc-Type:")) {
    pb.encrypted = memmem(line, n, "ENCRYPTED", 9) != nullptr;
    return 0;
  }
  if (!starts("DEK-Info:")) return 0;
  const char *v = line + 9;
  const char *end = line + n;
  while (v < end && *v == ' ') v++;
  const char *comma = static_cast<const char *>(std::memchr(v, ',', static_cast<size_t>(end - v)));
  if (!comma || static_cast<size_t>(comma - v) >= sizeof pb.dek_alg)
    return fail(nullptr, 0, err, ec, "bad DEK-Info header");
  std::memcpy(pb.dek_alg, v, static_cast<size_t>(comma - v));
  pb.dek_alg[comma - v] = 0;
  const char *hex = comma + 1;
  size_t hl = static_cast<size_t>(end - hex);
  while (hl > 0 && (hex[hl - 1] == ' ' || hex[hl - 1] == '\r')) hl--;
  // The IV is as long as the cipher's block; its length is checked once the
  // cipher is known to be one read here.
  if (hl == 0 || hl % 2 || hl > 2 * AES_BLOCK) return fail(nullptr, 0, err, ec, "bad DEK-Info IV");
  char ivtext[2 * AES_BLOCK + 1];
  std::memcpy(ivtext, hex, hl);
  ivtext[hl] = 0;
  pb.ivlen = tw_hex_decode(ivtext, pb.iv, sizeof pb.iv);
  if (pb.ivlen != hl / 2) return fail(nullptr, 0, err, ec, "bad DEK-Info IV");
  return 0;
}

// Reads the block that starts after the BEGIN line at `after`: headers up
// to a blank line (when the first line is one), then base64 up to the
// matching END line.
int read_block(const char *after, pem_block &pb, char *err, size_t ec) {
  char endline[PEM_LABEL_MAX + 16];
  std::snprintf(endline, sizeof endline, "-----END %s-----", pb.label);
  const char *end = std::strstr(after, endline);
  if (!end) return fail(nullptr, 0, err, ec, "no END line");
  const char *p = after;
  // Skip the rest of the BEGIN line.
  while (p < end && (*p == '\r' || *p == '\n' || *p == ' ')) p++;
  const char *first_nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  const char *line_end = first_nl ? first_nl : end;
  if (std::memchr(p, ':', static_cast<size_t>(line_end - p))) {
    // Headers: one a line, until an empty line.
    while (p < end) {
      const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) return fail(nullptr, 0, err, ec, "headers without a body");
      size_t n = static_cast<size_t>(nl - p);
      if (n > 0 && p[n - 1] == '\r') n--;
      const char *line = p;
      p = nl + 1;
      if (n == 0) break;
      if (read_header(pb, line, n, err, ec) != 0) return -1;
    }
  }
  if (pb.body.resize(KEYFILE_MAX) != 0) return fail(nullptr, 0, err, ec, "oom");
  int r = b64_decode(p, static_cast<size_t>(end - p), pb.body.data(), KEYFILE_MAX);
  if (r <= 0) return fail(nullptr, 0, err, ec, "bad base64 body");
  if (pb.body.resize(static_cast<size_t>(r)) != 0) return fail(nullptr, 0, err, ec, "oom");
  return 0;
}

// --- traditional PEM (RSA, EC) ---------------------------------------------------

struct dek_cipher {
  const char *name;
  int keybits;
};
constexpr dek_cipher dek_ciphers[] = {{"AES-128-CBC", 128}, {"AES-192-CBC", 192}, {"AES-256-CBC", 256}};

// The traditional PEM kinds: the name messages use, and the reader of the
// decrypted body (PKCS#1 RSAPrivateKey, SEC 1 ECPrivateKey).
struct pem_kind {
  const char *name;
  int (*read)(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec, int *why);
};
int pem_body_rsa(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec, int *why) {
  if (why) *why = KEY_WHY_BAD;
  return key_from_pkcs1_rsa(der, n, k, err, ec);
}
int pem_body_ec(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec, int *why) {
  return key_from_sec1_ec(der, n, nullptr, k, err, ec, why);
}
constexpr pem_kind PEM_RSA = {"RSA", pem_body_rsa};
constexpr pem_kind PEM_EC = {"EC", pem_body_ec};

int load_pem_traditional(pem_block &pb, const pem_kind &kind, const char *passphrase, hostkey *k, char *err,
                         size_t ec, int *why) {
  if (pb.encrypted) {
    const dek_cipher *dc = nullptr;
    for (const auto &d : dek_ciphers)
      if (std::strcmp(d.name, pb.dek_alg) == 0) dc = &d;
    if (!dc)
      return fail(why, KEY_WHY_UNSUPPORTED, err, ec,
                  "PEM %s key encrypted with unsupported cipher '%s' (read: AES-128-CBC, AES-192-CBC, "
                  "AES-256-CBC)",
                  kind.name, pb.dek_alg[0] ? pb.dek_alg : "?");
    if (pb.ivlen != AES_BLOCK)
      return fail(why, KEY_WHY_BAD, err, ec, "PEM %s key: DEK-Info IV is not 16 bytes", kind.name);
    if (!passphrase || !passphrase[0])
      return fail(why, KEY_WHY_NEED_PASSPHRASE, err, ec, "PEM %s key is encrypted: passphrase required", kind.name);
    if (pb.body.size() == 0 || pb.body.size() % AES_BLOCK != 0)
      return fail(why, KEY_WHY_BAD, err, ec, "PEM %s key: encrypted body is not whole AES blocks", kind.name);
    // EVP_BytesToKey salts with the first 8 bytes of the IV.
    wiped<uint8_t[32]> key;
    const size_t klen = static_cast<size_t>(dc->keybits) / 8;
    if (tw_pem_bytes_to_key(passphrase, std::strlen(passphrase), pb.iv, key.data(), klen) != 0 ||
        tw_aescbc_decrypt(key.data(), dc->keybits, pb.iv, pb.body.data(), pb.body.size()) != 0)
      return fail(why, KEY_WHY_BAD, err, ec, "PEM %s key: decryption failed", kind.name);
    size_t n = 0;
    if (tw_pkcs7_unpad(pb.body.data(), pb.body.size(), &n) != 0 || pb.body.resize(n) != 0)
      return fail(why, KEY_WHY_BAD, err, ec, "PEM %s key: wrong passphrase (or a corrupt key)", kind.name);
  }
  char e[160];
  int r = KEY_WHY_BAD;
  if (kind.read(pb.body.data(), pb.body.size(), k, e, sizeof e, &r) != 0)
    return fail(why, r, err, ec, "PEM %s key (BEGIN %s): %s%s", kind.name, pb.label, e,
                pb.encrypted && r == KEY_WHY_BAD ? " (wrong passphrase?)" : "");
  return 0;
}

// --- encrypted PKCS#8 -----------------------------------------------------------

struct pbes2_cipher {
  oid_ref oid;
  int keybits;
};
constexpr pbes2_cipher pbes2_ciphers[] = {
    {ref(OID_AES128_CBC), 128}, {ref(OID_AES192_CBC), 192}, {ref(OID_AES256_CBC), 256}};

// The PBES2 parameters (RFC 8018 appendix A.2 and A.4) as read.
struct pbes2_params {
  const uint8_t *salt = nullptr;
  size_t saltlen = 0;
  uint32_t iterations = 0;
  int prf = TW_PRF_HMAC_SHA1;  // the default when the PRF is left out
  int keybits = 0;
  const uint8_t *iv = nullptr;
};

int read_pbes2(der_reader *alg, pbes2_params &pp, char *err, size_t ec, int *why) {
  char oidtext[64];
  size_t ol = 0;
  const uint8_t *scheme = der_oid(alg, &ol);
  if (!scheme) return fail(why, KEY_WHY_BAD, err, ec, "bad algorithm identifier");
  if (!oid_eq(scheme, ol, ref(OID_PBES2))) {
    der_oid_text(scheme, ol, oidtext, sizeof oidtext);
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "unsupported encryption scheme %s (read: PBES2)", oidtext);
  }
  der_reader params, kdf, kdfp, enc;
  der_enter(alg, DER_SEQUENCE, &params);
  der_enter(&params, DER_SEQUENCE, &kdf);
  const uint8_t *kdfoid = der_oid(&kdf, &ol);
  if (!kdfoid || params.err) return fail(why, KEY_WHY_BAD, err, ec, "bad PBES2 parameters");
  if (!oid_eq(kdfoid, ol, ref(OID_PBKDF2))) {
    der_oid_text(kdfoid, ol, oidtext, sizeof oidtext);
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "unsupported key derivation %s (read: PBKDF2)", oidtext);
  }
  der_enter(&kdf, DER_SEQUENCE, &kdfp);
  pp.salt = der_take(&kdfp, DER_OCTET_STRING, &pp.saltlen);
  der_uint32(&kdfp, &pp.iterations);
  uint32_t keylen = 0;
  bool have_keylen = der_peek(&kdfp) == DER_INTEGER && der_uint32(&kdfp, &keylen);
  der_reader prf;
  if (der_enter_optional(&kdfp, DER_SEQUENCE, &prf)) {
    const uint8_t *prfoid = der_oid(&prf, &ol);
    if (prfoid && oid_eq(prfoid, ol, ref(OID_HMAC_SHA1))) {
      pp.prf = TW_PRF_HMAC_SHA1;
    } else if (prfoid && oid_eq(prfoid, ol, ref(OID_HMAC_SHA256))) {
      pp.prf = TW_PRF_HMAC_SHA256;
    } else if (prfoid) {
      der_oid_text(prfoid, ol, oidtext, sizeof oidtext);
      return fail(why, KEY_WHY_UNSUPPORTED, err, ec,
                  "unsupported PBKDF2 hash %s (read: HMAC-SHA-1, HMAC-SHA-256)", oidtext);
    }
    if (der_peek(&prf) == DER_NULL) der_null(&prf);
    if (!der_done(&prf)) return fail(why, KEY_WHY_BAD, err, ec, "bad PBKDF2 hash parameters");
  }
  if (!pp.salt || !der_done(&kdfp) || !der_done(&kdf))
    return fail(why, KEY_WHY_BAD, err, ec, "bad PBKDF2 parameters");
  if (pp.saltlen == 0 || pp.saltlen > PBKDF2_SALT_MAX) return fail(why, KEY_WHY_BAD, err, ec, "bad PBKDF2 salt");
  if (pp.iterations == 0 || pp.iterations > PBKDF2_ITER_MAX)
    return fail(why, KEY_WHY_BAD, err, ec, "PBKDF2 iteration count %u outside 1..%u", pp.iterations,
                PBKDF2_ITER_MAX);

  der_enter(&params, DER_SEQUENCE, &enc);
  const uint8_t *encoid = der_oid(&enc, &ol);
  if (!encoid || !der_done(&params)) return fail(why, KEY_WHY_BAD, err, ec, "bad PBES2 encryption scheme");
  for (const auto &c : pbes2_ciphers)
    if (oid_eq(encoid, ol, c.oid)) pp.keybits = c.keybits;
  if (!pp.keybits) {
    der_oid_text(encoid, ol, oidtext, sizeof oidtext);
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec,
                "unsupported cipher %s (read: AES-128-CBC, AES-192-CBC, AES-256-CBC)", oidtext);
  }
  size_t ivlen = 0;
  pp.iv = der_take(&enc, DER_OCTET_STRING, &ivlen);
  if (!pp.iv || ivlen != AES_BLOCK || !der_done(&enc)) return fail(why, KEY_WHY_BAD, err, ec, "bad AES-CBC IV");
  if (have_keylen && keylen != static_cast<uint32_t>(pp.keybits / 8))
    return fail(why, KEY_WHY_BAD, err, ec, "PBKDF2 key length %u does not fit the cipher", keylen);
  return 0;
}

int load_pkcs8_encrypted(pem_block &pb, const char *passphrase, hostkey *k, char *err, size_t ec, int *why) {
  constexpr const char *fmt = "encrypted PKCS#8 key (BEGIN ENCRYPTED PRIVATE KEY)";
  der_reader r, info, alg;
  der_init(&r, pb.body.data(), pb.body.size());
  der_enter(&r, DER_SEQUENCE, &info);
  if (!der_done(&r) || !der_enter(&info, DER_SEQUENCE, &alg))
    return fail(why, KEY_WHY_BAD, err, ec, "%s: bad DER structure", fmt);
  pbes2_params pp;
  char e[160];
  if (read_pbes2(&alg, pp, e, sizeof e, why) != 0) return fail(nullptr, 0, err, ec, "%s: %s", fmt, e);
  size_t ctlen = 0;
  const uint8_t *ct = der_take(&info, DER_OCTET_STRING, &ctlen);
  if (!ct || !der_done(&alg) || !der_done(&info))
    return fail(why, KEY_WHY_BAD, err, ec, "%s: bad DER structure", fmt);
  if (!passphrase || !passphrase[0])
    return fail(why, KEY_WHY_NEED_PASSPHRASE, err, ec, "%s is encrypted: passphrase required", fmt);
  if (ctlen == 0 || ctlen % AES_BLOCK != 0)
    return fail(why, KEY_WHY_BAD, err, ec, "%s: encrypted data is not whole AES blocks", fmt);

  secret_buf plain;
  if (plain.assign(ct, ctlen) != 0) return fail(why, KEY_WHY_BAD, err, ec, "oom");
  wiped<uint8_t[32]> key;
  if (tw_pbkdf2(pp.prf, passphrase, std::strlen(passphrase), pp.salt, pp.saltlen, pp.iterations, key.data(),
                static_cast<size_t>(pp.keybits / 8)) != 0 ||
      tw_aescbc_decrypt(key.data(), pp.keybits, pp.iv, plain.data(), plain.size()) != 0)
    return fail(why, KEY_WHY_BAD, err, ec, "%s: decryption failed", fmt);
  size_t n = 0;
  if (tw_pkcs7_unpad(plain.data(), plain.size(), &n) != 0)
    return fail(why, KEY_WHY_BAD, err, ec, "%s: wrong passphrase (or a corrupt key)", fmt);
  if (key_from_pkcs8(plain.data(), n, k, e, sizeof e, why) != 0) {
    // A right padding by chance under a wrong passphrase leaves DER noise.
    return fail(nullptr, 0, err, ec, "%s: %s", fmt, e);
  }
  return 0;
}

}  // namespace

// --- exported -------------------------------------------------------------------

int key_vfail(int *why, int reason, char *err, size_t ec, const char *fmt, va_list ap) {
  if (why && reason) *why = reason;
  if (err && ec > 0) std::vsnprintf(err, ec, fmt, ap);
  return -1;
}

int key_from_pkcs1_rsa(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec) {
  der_reader r, s;
  der_init(&r, der, n);
  der_enter(&r, DER_SEQUENCE, &s);
  uint32_t version = 99;
  der_uint32(&s, &version);
  struct {
    const uint8_t *p;
    size_t n;
  } v[8] = {};
  for (auto &x : v) x.p = der_uint(&s, &x.n);
  if (!der_done(&s) || !der_done(&r)) {
    // Version 1 adds otherPrimeInfos: keys of more than two primes.
    if (version == 1) return fail(nullptr, 0, err, ec, "multi-prime RSA keys are not supported");
    return fail(nullptr, 0, err, ec, "bad RSAPrivateKey structure");
  }
  if (version != 0) return fail(nullptr, 0, err, ec, "unsupported RSAPrivateKey version %u", version);
  // n, e, d, p, q, dP, dQ, qInv; the signer derives dP and dQ itself.
  const auto &nn = v[0], &e = v[1], &d = v[2], &p = v[3], &q = v[4], &qinv = v[7];
  if (nn.n < TW_RSA_MIN_BYTES || nn.n > TW_RSA_MAX_BYTES)
    return fail(nullptr, 0, err, ec, "rsa key must be 2048..8192 bits");
  k->type = HOSTKEY_RSA;
  k->rsa_n = dup_bytes(nn.p, nn.n);
  k->rsa_e = dup_bytes(e.p, e.n);
  k->rsa_d = dup_bytes(d.p, d.n);
  k->rsa_p = dup_bytes(p.p, p.n);
  k->rsa_q = dup_bytes(q.p, q.n);
  k->rsa_iqmp = dup_bytes(qinv.p, qinv.n);
  if (!k->rsa_n || !k->rsa_e || !k->rsa_d || !k->rsa_p || !k->rsa_q || !k->rsa_iqmp)
    return fail(nullptr, 0, err, ec, "oom");
  k->rsa_nlen = nn.n;
  k->rsa_elen = e.n;
  k->rsa_dlen = d.n;
  k->rsa_plen = p.n;
  k->rsa_qlen = q.n;
  k->rsa_iqmplen = qinv.n;
  return finish_blob(k, err, ec);
}

int key_from_pkcs8(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec, int *why) {
  if (why) *why = KEY_WHY_BAD;
  der_reader r, info, alg;
  der_init(&r, der, n);
  der_enter(&r, DER_SEQUENCE, &info);
  uint32_t version = 99;
  der_uint32(&info, &version);
  der_enter(&info, DER_SEQUENCE, &alg);
  size_t ol = 0, privlen = 0;
  const uint8_t *oid = der_oid(&alg, &ol);
  const uint8_t *priv = der_take(&info, DER_OCTET_STRING, &privlen);
  // [0] attributes, then (version 1, RFC 5958) [1] the public key as the
  // contents of a BIT STRING with no unused bits.
  der_reader attrs;
  der_enter_optional(&info, der_context(0), &attrs);
  const uint8_t *pub = nullptr;
  size_t publen = 0;
  if (der_peek(&info) == der_context_prim(1)) {
    pub = der_take(&info, der_context_prim(1), &publen);
    if (!pub || publen < 1 || pub[0] != 0) return fail(nullptr, 0, err, ec, "bad public key field");
    pub++;
    publen--;
  }
  if (!oid || !priv || !der_done(&info) || !der_done(&r) || version > 1)
    return fail(nullptr, 0, err, ec, "bad PrivateKeyInfo structure");
  for (const pkcs8_alg &a : pkcs8_algs) {
    if (!oid_eq(oid, ol, a.oid)) continue;
    if (!a.read)
      return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "%s keys are not supported (read: RSA, Ed25519, EC)", a.name);
    if (a.read(&alg, priv, privlen, pub, publen, k, err, ec, why) != 0) return -1;
    return k->type == HOSTKEY_ED25519 ? finish_blob(k, err, ec) : 0;
  }
  char oidtext[64];
  der_oid_text(oid, ol, oidtext, sizeof oidtext);
  return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "unsupported key algorithm %s (read: RSA, Ed25519, EC)", oidtext);
}

int key_load(const char *text, const char *passphrase, hostkey *k, char *err, size_t ec, int *why) {
  int dummy = 0;
  if (!why) why = &dummy;
  *why = KEY_WHY_BAD;
  if (err && ec > 0) err[0] = 0;
  if (!k) return fail(why, KEY_WHY_BAD, err, ec, "oom");
  std::memset(k, 0, sizeof *k);
  if (!text) return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "no key text");

  if (std::strncmp(text, "PuTTY-User-Key-File-", 20) == 0)
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec,
                "PuTTY key files are not read (convert with: puttygen KEY -O private-openssh)");
  if (std::strstr(text, "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"))
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec, "ssh.com (SSH2) key files are not read");
  pem_block pb;
  const char *after = find_begin(text, pb.label);
  // OpenSSL may write the curve in its own block before the key; the key's
  // ECPrivateKey names the curve again.
  if (after && std::strcmp(pb.label, "EC PARAMETERS") == 0) after = find_begin(after, pb.label);
  if (!after)
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec,
                "unknown key file format (no -----BEGIN ... PRIVATE KEY----- block)");
  if (std::strcmp(pb.label, "OPENSSH PRIVATE KEY") == 0)
    return key_parse_openssh(text, nullptr, passphrase, k, err, ec, why);

  const bool rsa = std::strcmp(pb.label, "RSA PRIVATE KEY") == 0;
  const bool ecpem = std::strcmp(pb.label, "EC PRIVATE KEY") == 0;
  const bool p8 = std::strcmp(pb.label, "PRIVATE KEY") == 0;
  const bool p8e = std::strcmp(pb.label, "ENCRYPTED PRIVATE KEY") == 0;
  if (!rsa && !ecpem && !p8 && !p8e)
    return fail(why, KEY_WHY_UNSUPPORTED, err, ec,
                "'BEGIN %s' key files are not read (read: OPENSSH PRIVATE KEY, RSA PRIVATE KEY, EC PRIVATE KEY, "
                "PRIVATE KEY, ENCRYPTED PRIVATE KEY)",
                pb.label);
  char e[200];
  if (read_block(after, pb, e, sizeof e) != 0)
    return fail(why, KEY_WHY_BAD, err, ec, "'BEGIN %s' block: %s", pb.label, e);
  if (rsa) return load_pem_traditional(pb, PEM_RSA, passphrase, k, err, ec, why);
  if (ecpem) return load_pem_traditional(pb, PEM_EC, passphrase, k, err, ec, why);
  if (p8e) return load_pkcs8_encrypted(pb, passphrase, k, err, ec, why);
  if (key_from_pkcs8(pb.body.data(), pb.body.size(), k, e, sizeof e, why) != 0)
    return fail(nullptr, 0, err, ec, "PKCS#8 key (BEGIN PRIVATE KEY): %s", e);
  return 0;
}
