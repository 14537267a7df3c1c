// key_load over every key file format: the fixtures ssh-keygen and OpenSSL
// wrote (committed with the fingerprints ssh-keygen printed), the reasons a
// key cannot be used, and damaged files.
#include <gtest/gtest.h>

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
    EXPECT_EQ(fingerprint(k.blob()), trim(fixture(std::string(c.file) + ".fp")));
    EXPECT_EQ(k.blob(), pub_blob(fixture(std::string(c.file) + ".pub")));
    const char *alg = k.k.type == HOSTKEY_ED25519 ? "ssh-ed25519" : "rsa-sha2-256";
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
      {fixture("ecdsa256-pem"), KEY_WHY_UNSUPPORTED, "'BEGIN EC PRIVATE KEY' key files are not read"},
      {fixture("ecdsa256-pkcs8"), KEY_WHY_UNSUPPORTED, "PKCS#8 key (BEGIN PRIVATE KEY): EC keys are not supported"},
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
  for (const char *file : {"rsa2048-pem", "ed25519-pkcs8", "rsa3072-pkcs8", "rsa2048-pkcs8-enc"}) {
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
