// key_load over every key file format: the fixtures ssh-keygen and OpenSSL
// wrote (committed with the fingerprints ssh-keygen printed), the reasons a
// key cannot be used, and damaged files.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "keys/keyload.h"
#include "keys_util.h"

namespace {

using namespace keys_test;

struct any_key {
  hostkey k{};
  char err[200] = {};
  int why = 0;
  int rc = -1;
  any_key(const std::string &text, const char *pass) {
    rc = key_load(text.c_str(), pass, &k, err, sizeof err, &why);
  }
  ~any_key() { key_free(&k); }
  bytes blob() const { return bytes(k.blob, k.blob + k.bloblen); }
};

std::string pass() { return fixture("passphrase.txt"); }

struct format_case {
  const char *file;
  bool encrypted;
  const char *named;  // what the message names when no passphrase is given
};
const format_case formats[] = {
    {"rsa2048-pem", false, nullptr},
    {"rsa2048-pem-aes128", true, "PEM RSA key"},
    {"rsa2048-pem-aes256", true, "PEM RSA key"},
    {"rsa3072-pkcs8", false, nullptr},
    {"rsa2048-pkcs8-enc", true, "encrypted PKCS#8 key"},
    {"rsa2048-pkcs8-sha1", true, "encrypted PKCS#8 key"},
    {"rsa2048-pkcs8-aes192", true, "encrypted PKCS#8 key"},
    {"ed25519-pkcs8", false, nullptr},
    {"ed25519-pkcs8-enc", true, "encrypted PKCS#8 key"},
    // ECDSA on each curve: SEC 1 PEM, plain and under AES-128-CBC; PKCS#8,
    // plain and under PBES2; OpenSSL's compressed point and EC PARAMETERS
    // block before the key.
    {"ecdsa256-pem", false, nullptr},
    {"ecdsa384-pem", false, nullptr},
    {"ecdsa521-pem", false, nullptr},
    {"ecdsa256-pem-aes128", true, "PEM EC key"},
    {"ecdsa384-pem-aes128", true, "PEM EC key"},
    {"ecdsa521-pem-aes128", true, "PEM EC key"},
    {"ecdsa256-pkcs8", false, nullptr},
    {"ecdsa384-pkcs8", false, nullptr},
    {"ecdsa521-pkcs8", false, nullptr},
    {"ecdsa256-pkcs8-enc", true, "encrypted PKCS#8 key"},
    {"ecdsa384-pkcs8-enc", true, "encrypted PKCS#8 key"},
    {"ecdsa521-pkcs8-enc", true, "encrypted PKCS#8 key"},
    {"ecdsa256-pem-compressed", false, nullptr},
    {"ecdsa256-pem-params", false, nullptr},
    {"rsa2048-aes256cbc", true, "key is encrypted"},
    {"ed25519-aes256cbc", true, "key is encrypted"},
    {"ed25519-aes256gcm", true, "key is encrypted"},
    // The OpenSSH format through the same entry.
    {"ed25519", false, nullptr},
    {"rsa2048-enc4", true, "key is encrypted"},
};

// Each file loads to the key ssh-keygen fingerprinted, whose blob is the one
// of its .pub file, and signs verifiably; an encrypted one wants its
// passphrase and refuses a wrong one.
TEST(KeyFormats, FixturesLoadWithTheirFingerprints) {
  const std::string m = "message to sign";
  for (const auto &c : formats) {
    SCOPED_TRACE(c.file);
    const std::string text = fixture(c.file);
    ASSERT_FALSE(text.empty());
    any_key k(text, c.encrypted ? pass().c_str() : nullptr);
    ASSERT_EQ(k.rc, 0) << k.err;
    const std::string pub = fixture(std::string(c.file) + ".pub");
    EXPECT_EQ(fingerprint(k.blob()), trim(fixture(std::string(c.file) + ".fp")));
    EXPECT_EQ(k.blob(), pub_blob(pub));
    // The type the .pub names; an ECDSA key signs under its key type.
    const std::string type = pub.substr(0, pub.find(' '));
    const int want_type = type == "ssh-ed25519" ? HOSTKEY_ED25519 : type == "ssh-rsa" ? HOSTKEY_RSA : HOSTKEY_ECDSA;
    EXPECT_EQ(k.k.type, want_type) << type;
    const char *alg = k.k.type == HOSTKEY_ED25519 ? "ssh-ed25519"
                      : k.k.type == HOSTKEY_RSA   ? "rsa-sha2-256"
                                                  : type.c_str();
    wbuf_scope sig;
    ASSERT_EQ(key_sign(&k.k, alg, reinterpret_cast<const uint8_t *>(m.data()), m.size(), &sig.b), 0);
    EXPECT_EQ(key_verify(k.k.blob, k.k.bloblen, alg, sig.b.p, sig.b.len,
                         reinterpret_cast<const uint8_t *>(m.data()), m.size()),
              0);
    if (!c.encrypted) continue;
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
      any_key n(text, none);
      EXPECT_EQ(n.rc, -1);
      EXPECT_EQ(n.why, KEY_WHY_NEED_PASSPHRASE);
      EXPECT_NE(std::string(n.err).find(c.named), std::string::npos) << n.err;
      EXPECT_NE(std::string(n.err).find("passphrase required"), std::string::npos) << n.err;
      EXPECT_EQ(n.k.type, 0);
    }
    any_key w(text, "not the passphrase");
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.why, KEY_WHY_BAD) << w.err;
  }
}

// What can never be used is told apart from a bad file, and the message
// says what was seen.
TEST(KeyFormats, UnusableKeysSayWhy) {
  struct {
    std::string text;
    int why;
    const char *msg;  // part of the message
  } cases[] = {
      {fixture("ec-secp256k1-pem"), KEY_WHY_UNSUPPORTED,
       "PEM EC key (BEGIN EC PRIVATE KEY): unsupported EC curve 1.3.132.0.10"},
      {fixture("ec-secp256k1-pkcs8"), KEY_WHY_UNSUPPORTED,
       "PKCS#8 key (BEGIN PRIVATE KEY): unsupported EC curve 1.3.132.0.10"},
      {"-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n", KEY_WHY_UNSUPPORTED,
       "'BEGIN DSA PRIVATE KEY'"},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", KEY_WHY_UNSUPPORTED, "PuTTY key files"},
      {fixture("ed25519.pub"), KEY_WHY_UNSUPPORTED, "unknown key file format"},
      {"", KEY_WHY_UNSUPPORTED, "unknown key file format"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n",
       KEY_WHY_UNSUPPORTED, "PEM RSA key encrypted with unsupported cipher 'DES-EDE3-CBC'"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", KEY_WHY_BAD, "'BEGIN RSA PRIVATE KEY' block: no END line"},
      {"-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n", KEY_WHY_BAD,
       "PKCS#8 key (BEGIN PRIVATE KEY): bad PrivateKeyInfo structure"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMAA=\n-----END RSA PRIVATE KEY-----\n", KEY_WHY_BAD,
       "PEM RSA key (BEGIN RSA PRIVATE KEY): bad RSAPrivateKey structure"},
  };
  for (const auto &c : cases) {
    any_key k(c.text, "x");
    EXPECT_EQ(k.rc, -1) << c.msg;
    EXPECT_EQ(k.why, c.why) << c.msg << ": " << k.err;
    EXPECT_NE(std::string(k.err).find(c.msg), std::string::npos) << k.err;
  }
  // An OpenSSH file of a type this client does not sign with.
  key_parts s;
  s.priv = wire().u32(7).u32(7).str(std::string("ssh-dss")).str(bytes(20, 1)).d;
  any_key k(armour(build_file(s)), nullptr);
  EXPECT_EQ(k.why, KEY_WHY_UNSUPPORTED) << k.err;
  EXPECT_STREQ(k.err, "unsupported key type 'ssh-dss' (read: ssh-ed25519, ssh-rsa, ecdsa-sha2-nistp256/384/521)");
}

// Damaged PEM and PKCS#8 texts: every truncation of the decoded DER and
// random bit flips give -1 with a message, never a crash or a half key.
TEST(KeyFormats, DamagedDerIsRefused) {
  for (const char *file : {"rsa2048-pem", "ed25519-pkcs8", "rsa3072-pkcs8", "rsa2048-pkcs8-enc", "ecdsa384-pem",
                           "ecdsa256-pkcs8", "ecdsa521-pkcs8-enc"}) {
    SCOPED_TRACE(file);
    const std::string text = fixture(file);
    const size_t b = text.find('\n') + 1, e = text.find("-----END");
    std::string body = text.substr(b, e - b);
    std::vector<uint8_t> der(KEYFILE_MAX);
    int n = b64_decode(body.data(), body.size(), der.data(), der.size());
    ASSERT_GT(n, 0);
    const std::string head = text.substr(0, b), tail = text.substr(e);
    auto wrap = [&](const uint8_t *p, size_t len) {
      std::vector<char> out(len * 2 + 8);
      b64_encode(p, len, out.data(), out.size(), 1);
      return head + out.data() + "\n" + tail;
    };
    const bool enc = std::string(file).find("enc") != std::string::npos;
    for (int len = 0; len < n; len += (len < 64 ? 1 : 37)) {
      any_key k(wrap(der.data(), (size_t)len), enc ? pass().c_str() : nullptr);
      EXPECT_EQ(k.rc, -1) << "cut at " << len;
      EXPECT_NE(k.err[0], 0);
    }
    std::mt19937 rng(7);
    int refused = 0;
    for (int i = 0; i < 200; i++) {
      std::vector<uint8_t> d(der.begin(), der.begin() + n);
      d[rng() % d.size()] ^= (uint8_t)(1u << (rng() % 8));
      any_key k(wrap(d.data(), d.size()), enc ? pass().c_str() : nullptr);
      if (k.rc != 0) {
        refused++;
        EXPECT_NE(k.err[0], 0);
      }
    }
    // A flip inside an RSA factor or a CRT value can still parse; most flips
    // break the structure.
    EXPECT_GT(refused, 0);
  }
}

// DER of an ECPrivateKey and of the PKCS#8 around it, built from parts so
// each case changes one of them.
bytes tlv(uint8_t tag, const bytes &v) {
  bytes o{tag};
  if (v.size() < 128) {
    o.push_back(static_cast<uint8_t>(v.size()));
  } else if (v.size() < 256) {
    o.insert(o.end(), {0x81, static_cast<uint8_t>(v.size())});
  } else {
    o.insert(o.end(), {0x82, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())});
  }
  o.insert(o.end(), v.begin(), v.end());
  return o;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes o;
  for (const bytes &p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}
std::string pem(const char *label, const bytes &der) {
  return std::string("-----BEGIN ") + label + "-----\n" + b64_text(der) + "\n-----END " + label + "-----\n";
}

const bytes P256 = from_hex("06082a8648ce3d030107"), P384 = from_hex("06052b81040022"),
            K256 = from_hex("06052b8104000a"), EC_ALG = from_hex("06072a8648ce3d0201");

struct ec_parts {
  bytes version = from_hex("020101");
  bytes scalar;
  bytes params;  // the curve OID inside [0], or empty for none
  bytes point;   // inside the BIT STRING of [1], or empty for none
  bytes der() const {
    bytes body = cat({version, tlv(0x04, scalar)});
    if (!params.empty()) body = cat({body, tlv(0xa0, params)});
    if (!point.empty()) body = cat({body, tlv(0xa1, tlv(0x03, cat({bytes{0}, point})))});
    return tlv(0x30, body);
  }
};
// PrivateKeyInfo, or with a public key beside (version 1) OneAsymmetricKey.
bytes pkcs8_of(const bytes &curve, const bytes &ecpriv, const bytes &pub = {}) {
  bytes body = cat({from_hex(pub.empty() ? "020100" : "020101"), tlv(0x30, cat({EC_ALG, curve})), tlv(0x04, ecpriv)});
  if (!pub.empty()) body = cat({body, tlv(0x81, cat({bytes{0}, pub}))});
  return tlv(0x30, body);
}

// EC keys whose parts disagree or fall outside what the curve allows are
// refused with a message, and a curve or parameter form not read is told
// apart from a damaged key. The parts are those of a fixture key, which
// loads as built.
TEST(KeyFormats, EcKeyPartsAreChecked) {
  any_key src(fixture("ecdsa256-pem"), nullptr);
  ASSERT_EQ(src.rc, 0) << src.err;
  ec_parts good;
  good.scalar = bytes(src.k.ec_priv, src.k.ec_priv + 32);
  good.params = P256;
  good.point = bytes(src.k.ec_pub, src.k.ec_pub + src.k.ec_publen);
  const bytes order = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  bytes compressed_wrong(good.point.begin(), good.point.begin() + 33);
  compressed_wrong[0] = (good.point[64] & 1) ? 0x02 : 0x03;
  auto with = [&](auto change) {
    ec_parts p = good;
    change(p);
    return p.der();
  };
  const bytes bad_y = with([](ec_parts &p) { p.point[64] ^= 1; });
  struct {
    const char *name;
    std::string text;
    int why;        // 0: loads
    const char *msg;
  } cases[] = {
      {"as built", pem("EC PRIVATE KEY", good.der()), 0, ""},
      {"as built, no public key", pem("EC PRIVATE KEY", with([](ec_parts &p) { p.point.clear(); })), 0, ""},
      {"PKCS#8 as built", pem("PRIVATE KEY", pkcs8_of(P256, with([](ec_parts &p) { p.params.clear(); }))), 0, ""},
      {"scalar zero", pem("EC PRIVATE KEY", with([](ec_parts &p) { p.scalar.assign(32, 0); })), KEY_WHY_BAD,
       "bad ecdsa private key"},
      {"scalar the group order", pem("EC PRIVATE KEY", with([&](ec_parts &p) { p.scalar = order; })), KEY_WHY_BAD,
       "bad ecdsa private key"},
      {"scalar longer than the curve",
       pem("EC PRIVATE KEY", with([](ec_parts &p) { p.scalar.insert(p.scalar.begin(), 0); })), KEY_WHY_BAD,
       "EC private key does not fit the curve"},
      {"public key not the scalar's", pem("EC PRIVATE KEY", bad_y), KEY_WHY_BAD, "ecdsa private/public mismatch"},
      {"compressed point of the other y",
       pem("EC PRIVATE KEY", with([&](ec_parts &p) { p.point = compressed_wrong; })), KEY_WHY_BAD,
       "ecdsa private/public mismatch"},
      {"P-256 key named P-384", pem("EC PRIVATE KEY", with([&](ec_parts &p) { p.params = P384; })), KEY_WHY_BAD,
       "EC public key is not a point of the key's curve"},
      {"PKCS#8 with its public key", pem("PRIVATE KEY", pkcs8_of(P256, good.der(), good.point)), 0, ""},
      {"PKCS#8 public key not the scalar's", pem("PRIVATE KEY", pkcs8_of(P256, with([](ec_parts &p) {
                                                   p.point.clear();
                                                 }), bytes(bad_y.end() - 65, bad_y.end()))),
       KEY_WHY_BAD, "ecdsa private/public mismatch"},
      {"PKCS#8 and the key name two curves", pem("PRIVATE KEY", pkcs8_of(P384, good.der())), KEY_WHY_BAD,
       "EC key names two different curves"},
      {"PKCS#8 without a curve", pem("PRIVATE KEY", pkcs8_of({}, good.der())), KEY_WHY_BAD,
       "EC key without curve parameters"},
      {"no curve anywhere", pem("EC PRIVATE KEY", with([](ec_parts &p) { p.params.clear(); })),
       KEY_WHY_UNSUPPORTED, "EC key without a named curve"},
      {"explicit curve parameters",
       pem("EC PRIVATE KEY", with([](ec_parts &p) { p.params = tlv(0x30, from_hex("020101")); })),
       KEY_WHY_UNSUPPORTED, "EC key without a named curve"},
      {"curve not read", pem("EC PRIVATE KEY", with([&](ec_parts &p) { p.params = K256; })), KEY_WHY_UNSUPPORTED,
       "unsupported EC curve 1.3.132.0.10"},
      {"version 2", pem("EC PRIVATE KEY", with([](ec_parts &p) { p.version = from_hex("020102"); })), KEY_WHY_BAD,
       "unsupported ECPrivateKey version 2"},
      {"bytes after the key", pem("EC PRIVATE KEY", cat({good.der(), bytes{0}})), KEY_WHY_BAD,
       "bad ECPrivateKey structure"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    any_key k(c.text, nullptr);
    if (c.why == 0) {
      ASSERT_EQ(k.rc, 0) << k.err;
      EXPECT_EQ(k.blob(), src.blob());
      continue;
    }
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.why, c.why) << k.err;
    EXPECT_NE(std::string(k.err).find(c.msg), std::string::npos) << k.err;
    EXPECT_EQ(k.k.bloblen, 0u);
  }
}

// The manifest's published key files in the other formats load through the
// same entry.
TEST(KeyFormats, PublishedPemKey) {
  TW_NEED_VECTORS();
  std::string text;
  ASSERT_TRUE(tw_vectors::read_file(tw_vectors::path("openssh-keys/openssh-portable/rsa_1"), text));
  any_key k(text, nullptr);
  // This published key is 1024 bits, below what this client signs with.
  EXPECT_EQ(k.rc, -1);
  EXPECT_STREQ(k.err, "PEM RSA key (BEGIN RSA PRIVATE KEY): rsa key must be 2048..8192 bits");
}

}  // namespace
