// OpenSSH private key files: ssh-keygen fixtures, the shared key set, every
// documented refusal, and truncation/corruption sweeps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "keys_util.h"
#include "base/tw_json.h"

namespace {

using namespace keys_test;

const std::string PASS = fixture("passphrase.txt");

// --- files made by ssh-keygen (tools/make-key-fixtures.sh) -------------------

struct fixture_case {
  const char *name;
  const char *want;
  bool encrypted;
};

const fixture_case FIXTURES[] = {
    {"ed25519", "ssh-ed25519", false},         {"ed25519-enc16", "ssh-ed25519", true},
    {"rsa2048", "ssh-rsa", false},             {"rsa2048-enc4", "ssh-rsa", true},
    {"rsa3072", "ssh-rsa", false},             {"rsa3072-enc16", "ssh-rsa", true},
    {"rsa4096", "ssh-rsa", false},             {"rsa4096-enc64", "ssh-rsa", true},
    {"rsa8192", "ssh-rsa", false},             {"rsa8192-enc4", "ssh-rsa", true},
    {"ed25519-crlf", "ssh-ed25519", false},    {"rsa2048-crlf", "ssh-rsa", false},
    {"ed25519-spaces", "ssh-ed25519", false},  {"rsa4096-oneline", "ssh-rsa", false},
    {"ed25519-wrapped", "ssh-ed25519", false}, {"rsa3072-wrapped", "ssh-rsa", false},
    {"ecdsa256", "ecdsa-sha2-nistp256", false}, {"ecdsa256-enc16", "ecdsa-sha2-nistp256", true},
    {"ecdsa384", "ecdsa-sha2-nistp384", false}, {"ecdsa384-enc4", "ecdsa-sha2-nistp384", true},
    {"ecdsa521", "ecdsa-sha2-nistp521", false}, {"ecdsa521-enc8", "ecdsa-sha2-nistp521", true},
};

int type_of_want(const char *want) {
  if (std::strcmp(want, "ssh-ed25519") == 0) return HOSTKEY_ED25519;
  return std::strcmp(want, "ssh-rsa") == 0 ? HOSTKEY_RSA : HOSTKEY_ECDSA;
}

class SshKeygenFixture : public ::testing::TestWithParam<fixture_case> {};

TEST_P(SshKeygenFixture, LoadsWithPubBlobAndFingerprint) {
  const auto &c = GetParam();
  std::string pem = fixture(c.name);
  ASSERT_FALSE(pem.empty()) << c.name;
  loaded_key k(pem, c.want, c.encrypted ? PASS.c_str() : nullptr);
  ASSERT_EQ(k.rc, 0) << c.name << ": " << k.err;
  EXPECT_EQ(k.k.type, type_of_want(c.want));
  EXPECT_EQ(k.blob(), pub_blob(fixture(std::string(c.name) + ".pub")));
  EXPECT_EQ(fingerprint(k.blob()), trim(fixture(std::string(c.name) + ".fp")));
  if (k.k.type == 1) {
    EXPECT_EQ(k.k.bloblen, 51u);
    EXPECT_EQ(0, std::memcmp(k.k.ed_sec + 32, k.k.ed_pub, 32));
  } else if (k.k.type == 2) {
    EXPECT_EQ(k.k.rsa_elen, 3u);  // 65537
    EXPECT_NE(k.k.rsa_n[0], 0);
    EXPECT_GT(k.k.rsa_dlen, 0u);
  } else {
    // The point is uncompressed, and the blob's last string.
    const size_t fb = std::strstr(c.want, "521") ? 66 : std::strstr(c.want, "384") ? 48 : 32;
    EXPECT_EQ(k.k.ec_publen, 1 + 2 * fb);
    EXPECT_EQ(k.k.ec_pub[0], 4);
    EXPECT_EQ(0, std::memcmp(k.k.blob + k.k.bloblen - k.k.ec_publen, k.k.ec_pub, k.k.ec_publen));
  }
  // Any type is taken when none is asked for.
  loaded_key any(pem, nullptr, c.encrypted ? PASS.c_str() : nullptr);
  ASSERT_EQ(any.rc, 0) << c.name << ": " << any.err;
  EXPECT_EQ(any.blob(), k.blob());
  // The other type is refused with the wanted type named.
  const char *other = k.k.type == 1 ? "ssh-rsa" : "ssh-ed25519";
  loaded_key o(pem, other, c.encrypted ? PASS.c_str() : nullptr);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(std::string(o.err), std::string("key type is not ") + other);
}

INSTANTIATE_TEST_SUITE_P(Keys, SshKeygenFixture, ::testing::ValuesIn(FIXTURES),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (auto &ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(KeyFileRefusals, PassphraseProblems) {
  // Low-round file, so the one wrong-passphrase derivation is cheap.
  std::string pem = fixture("rsa2048-enc4");
  struct {
    const char *pass;
    const char *msg;
  } cases[] = {
      {nullptr, "key is encrypted: passphrase required"},
      {"", "key is encrypted: passphrase required"},
      {"wrong passphrase", "check ints differ (wrong passphrase or corrupt)"},
  };
  for (const auto &c : cases) {
    loaded_key k(pem, "ssh-rsa", c.pass);
    EXPECT_EQ(k.rc, -1);
    EXPECT_STREQ(k.err, c.msg);
  }
  // A passphrase given for a plain file is not used.
  loaded_key plain(fixture("ed25519"), "ssh-ed25519", "unused");
  EXPECT_EQ(plain.rc, 0) << plain.err;
}

TEST(KeyFileRefusals, SmallRsaKeyFromSshKeygen) {
  loaded_key k(fixture("rsa1024"), "ssh-rsa", nullptr);
  EXPECT_EQ(k.rc, -1);
  EXPECT_STREQ(k.err, "rsa key must be 2048..8192 bits");
}

// --- the shared key set, as its manifest describes it -----------------------

TEST(SharedKeySet, EachFileGivesWhatTheManifestSays) {
  TW_NEED_VECTORS();
  std::string text = shared_file("openssh-keys/manifest.json");
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(text.c_str(), doc, true));
  const auto &files = doc["files"];
  ASSERT_TRUE(files.IsObject());
  int checked = 0;
  for (auto it = files.MemberBegin(); it != files.MemberEnd(); ++it) {
    std::string name = it->name.GetString();
    const auto &f = it->value;
    std::string pem = shared_file("openssh-keys/" + name);
    ASSERT_FALSE(pem.empty()) << name;
    std::string format = f["format"].GetString();
    const char *pass = f.HasMember("passphrase") && f["passphrase"].IsString() ? f["passphrase"].GetString() : nullptr;
    const char *want = f.HasMember("key_type") ? f["key_type"].GetString() : "ssh-rsa";
    loaded_key k(pem, want, pass);
    SCOPED_TRACE(name);
    if (format != "openssh-key-v1") {
      EXPECT_EQ(k.rc, -1);
      EXPECT_STREQ(k.err, "not an OPENSSH PRIVATE KEY block");
    } else if (std::string c = f["cipher"].GetString();
               c != "none" && c != "aes256-ctr" && c != "aes256-cbc" && c != "aes256-gcm@openssh.com") {
      EXPECT_EQ(k.rc, -1);
      EXPECT_EQ(std::string(k.err), "unsupported cipher '" + c + "' (read: none, aes256-ctr, aes256-cbc, aes256-gcm@openssh.com)");
    } else if (f.HasMember("rsa_bits") && (f["rsa_bits"].GetInt64() < 2048 || f["rsa_bits"].GetInt64() > 8192)) {
      EXPECT_EQ(k.rc, -1);
      EXPECT_STREQ(k.err, "rsa key must be 2048..8192 bits");
    } else {
      ASSERT_EQ(k.rc, 0) << k.err;
      EXPECT_EQ(fingerprint(k.blob()), f["public_blob_sha256_fingerprint"].GetString());
      std::string pubfile = f["public_key_file"].GetString();
      EXPECT_EQ(k.blob(), pub_blob(shared_file("openssh-keys/" + pubfile)));
      if (pass) {
        loaded_key bad(pem, want, "not the passphrase");
        EXPECT_STREQ(bad.err, "check ints differ (wrong passphrase or corrupt)");
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// --- armour and body ----------------------------------------------------------

TEST(KeyFileArmour, BodyAndMarkerRules) {
  const std::string good = fixture("ed25519");
  const std::string B = "-----BEGIN OPENSSH PRIVATE KEY-----", E = "-----END OPENSSH PRIVATE KEY-----";
  std::string body = good.substr(good.find(B) + B.size(), good.find(E) - good.find(B) - B.size());
  std::string tabbed = good;
  tabbed.insert(good.find(B) + B.size() + 10, "\t");
  struct {
    std::string pem;
    int rc;
  } cases[] = {
      {good, 0},
      {B + body + E, 0},                                // markers not at line starts
      {"xx" + B + body + E + "yy" + B, 0},              // text around
      {B + "\n" + body + "\n" + "====\n" + E, 0},      // stray '=' skipped
      {tabbed, -1},                                     // tab is not skipped
      {B + E, -1},                                      // end right after begin
      {B + "\n\r\n  \n" + E, -1},                       // empty body
      {B + body, -1},                                   // no end marker
      {body + E, -1},                                   // no begin marker
      {E + body + B, -1},                               // end before begin
      {"-----BEGIN RSA PRIVATE KEY-----" + body + "-----END RSA PRIVATE KEY-----", -1},
      {B + body.substr(0, 40) + "*" + body.substr(40) + E, -1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    loaded_key k(cases[i].pem, "ssh-ed25519", nullptr);
    EXPECT_EQ(k.rc, cases[i].rc) << i << ": " << k.err;
    if (cases[i].rc) {
      EXPECT_STREQ(k.err, "not an OPENSSH PRIVATE KEY block") << i;
    }
  }
  loaded_key null_text;
  EXPECT_EQ(null_text.load(nullptr, "ssh-ed25519", nullptr), -1);
  EXPECT_STREQ(null_text.err, "not an OPENSSH PRIVATE KEY block");
}

TEST(KeyFileArmour, DecodedSizeLimit) {
  // Bytes after the private section are ignored, so padding there moves the
  // decoded size to the limit exactly.
  key_parts s;
  s.priv = ed25519_priv();
  size_t base = build_file(s).size();
  s.trailer.assign(KEYFILE_MAX - base, 0xee);
  ASSERT_EQ(build_file(s).size(), KEYFILE_MAX);
  loaded_key at(armour(build_file(s)), "ssh-ed25519", nullptr);
  EXPECT_EQ(at.rc, 0) << at.err;
  s.trailer.push_back(0xee);
  loaded_key over(armour(build_file(s)), "ssh-ed25519", nullptr);
  EXPECT_EQ(over.rc, -1);
  EXPECT_STREQ(over.err, "not an OPENSSH PRIVATE KEY block");
}

// The base64 decoder's own rules are tested with the other text encodings
// (tests/base/text_test.cpp).
TEST(KeyFileArmour, NoTextIsRefused) {
  uint8_t out[8];
  size_t n = 99;
  EXPECT_EQ(read_pem_body(nullptr, out, sizeof out, &n), -1);
  EXPECT_EQ(n, 0u);
}

// --- header, key count, KDF --------------------------------------------------

bytes salt_of(size_t n) { return bytes(n, 0x5a); }

// An Ed25519 file under bcrypt with one round (cheap to derive many times),
// encrypted with `passphrase` and naming `cipher`.
key_parts bcrypt_ed25519(const char *cipher, const char *passphrase) {
  key_parts s;
  s.priv = ed25519_priv();
  s.cipher = cipher;
  s.kdf = "bcrypt";
  s.kdfopts = bcrypt_opts(salt_of(16), 1);
  s.passphrase = passphrase;
  return s;
}

struct refusal_case {
  const char *what;
  key_parts parts;
  const char *want;
  const char *pass;
  const char *msg;  // nullptr: loads
};

std::vector<refusal_case> header_cases() {
  std::vector<refusal_case> v;
  auto base = [] {
    key_parts s;
    s.priv = ed25519_priv();
    return s;
  };
  auto add = [&](const char *what, auto edit, const char *msg, const char *pass = nullptr,
                 const char *want = "ssh-ed25519") {
    key_parts s = base();
    edit(s);
    v.push_back({what, s, want, pass, msg});
  };
  add("plain", [](key_parts &) {}, nullptr);
  add("cipher name of 31 bytes", [](key_parts &s) { s.cipher = std::string(31, 'c'); },
      "unsupported cipher 'ccccccccccccccccccccccccccccccc' (read: none, aes256-ctr, aes256-cbc, aes256-gcm@openssh.com)");
  add("cipher name of 32 bytes", [](key_parts &s) { s.cipher = std::string(32, 'c'); }, "truncated key header");
  add("KDF name of 33 bytes", [](key_parts &s) { s.kdf = std::string(33, 'k'); }, "truncated key header");
  add("unsupported cipher", [](key_parts &s) { s.cipher = "aes128-ctr"; },
      "unsupported cipher 'aes128-ctr' (read: none, aes256-ctr, aes256-cbc, aes256-gcm@openssh.com)");
  add("unsupported KDF", [](key_parts &s) { s.cipher = "aes256-ctr"; s.kdf = "scrypt"; },
      "unsupported KDF (only none/bcrypt)", "pw");
  add("KDF name of 32 bytes", [](key_parts &s) { s.kdf = std::string(32, 'k'); },
      "unsupported KDF (only none/bcrypt)");
  add("two keys", [](key_parts &s) { s.nkeys = 2; }, "exactly one key expected");
  add("zero keys", [](key_parts &s) { s.nkeys = 0; }, "exactly one key expected");
  add("no key count", [](key_parts &s) { s.has_count = false; s.has_pub = false; s.has_priv = false; },
      "exactly one key expected");
  add("no public key", [](key_parts &s) { s.has_pub = false; s.has_priv = false; }, "truncated key file");
  add("no private section", [](key_parts &s) { s.has_priv = false; }, "truncated key file");
  // KDF options, checked before the passphrase is looked at.
  auto bc = [](bytes opts) {
    return [opts](key_parts &s) {
      s.cipher = "aes256-ctr";
      s.kdf = "bcrypt";
      s.kdfopts = opts;
    };
  };
  add("rounds 0", bc(bcrypt_opts(salt_of(16), 0)), "bad bcrypt rounds", "pw");
  add("rounds 4097", bc(bcrypt_opts(salt_of(16), 4097)), "bad bcrypt rounds", "pw");
  add("rounds 4096 pass the check", bc(bcrypt_opts(salt_of(16), 4096)), "key is encrypted: passphrase required");
  add("salt of 64 bytes passes", bc(bcrypt_opts(salt_of(64), 4)), "key is encrypted: passphrase required");
  add("salt of 65 bytes", bc(bcrypt_opts(salt_of(65), 4)), "bad bcrypt KDF params", "pw");
  add("empty salt", bc(bcrypt_opts({}, 4)), "bad bcrypt KDF params", "pw");
  add("options without rounds", bc(wire().str(salt_of(16)).d), "bad bcrypt KDF params", "pw");
  add("empty options", bc({}), "bad bcrypt KDF params", "pw");
  add("options with extra bytes", bc(wire().str(salt_of(16)).u32(1).u32(99).d),
      "key is encrypted: passphrase required");
  // Whether a file is decrypted follows the KDF name, not the cipher name.
  add("aes256-ctr with KDF none is read as plain", [](key_parts &s) { s.cipher = "aes256-ctr"; }, nullptr);
  return v;
}

TEST(KeyFileRefusals, HeaderAndKdfTable) {
  for (const auto &c : header_cases()) {
    loaded_key k(armour(build_file(c.parts)), c.want, c.pass);
    if (c.msg) {
      EXPECT_EQ(k.rc, -1) << c.what;
      EXPECT_STREQ(k.err, c.msg) << c.what;
    } else {
      EXPECT_EQ(k.rc, 0) << c.what << ": " << k.err;
    }
  }
}

TEST(KeyFileRefusals, BcryptWithCipherNoneIsDecrypted) {
  key_parts s = bcrypt_ed25519("none", "secret");
  loaded_key k(armour(build_file(s)), "ssh-ed25519", "secret");
  EXPECT_EQ(k.rc, 0) << k.err;
  loaded_key w(armour(build_file(s)), "ssh-ed25519", "Secret");
  EXPECT_STREQ(w.err, "check ints differ (wrong passphrase or corrupt)");
}

TEST(KeyFileRefusals, WrongMagic) {
  key_parts s;
  s.priv = ed25519_priv();
  bytes f = build_file(s);
  f[13] = '2';
  loaded_key k(armour(f), "ssh-ed25519", nullptr);
  EXPECT_STREQ(k.err, "not an openssh-key-v1 file");
  loaded_key shortf(armour(bytes(f.begin(), f.begin() + 10)), "ssh-ed25519", nullptr);
  EXPECT_STREQ(shortf.err, "not an openssh-key-v1 file");
}

TEST(KeyFileRefusals, MessageIsCutToBuffer) {
  hostkey k{};
  char err[10];
  std::memset(err, 'X', sizeof err);
  EXPECT_EQ(key_parse_private("nothing", "ssh-ed25519", nullptr, &k, err, sizeof err), -1);
  EXPECT_STREQ(err, "not an OP");
  key_free(&k);
}

// --- private section ----------------------------------------------------------

bytes ed_section(const bytes &pub, const bytes &sec, uint32_t c1 = 9, uint32_t c2 = 9) {
  return wire().u32(c1).u32(c2).str("ssh-ed25519").str(pub).str(sec).str("c").d;
}

bytes rsa_section(const bytes &n, const bytes &e, const bytes &d, bool with_d = true) {
  wire w;
  w.u32(5).u32(5).str("ssh-rsa").str(n).str(e);
  if (with_d) w.str(d).str(bytes{1}).str(bytes{1}).str(bytes{1}).str("c");
  return w.d;
}

// An mpint body of `len` bytes whose first byte is 0x00 followed by a set
// top bit, as OpenSSH writes a modulus.
bytes modulus(size_t len) {
  bytes n(len + 1, 0x5b);
  n[0] = 0;
  n[1] = 0xc1;
  return n;
}

TEST(KeyFileRefusals, PrivateSectionTable) {
  bytes pub(32, 3), sec(64, 4);
  std::copy(pub.begin(), pub.end(), sec.begin() + 32);
  bytes sec_other = sec;
  sec_other[63] ^= 1;
  const bytes e{1, 0, 1};
  struct {
    const char *what;
    bytes priv;
    const char *want;
    const char *msg;
    bool pad = true;
  } cases[] = {
      {"ed25519 ok", ed_section(pub, sec), "ssh-ed25519", nullptr},
      {"check ints differ", ed_section(pub, sec, 1, 2), "ssh-ed25519", "check ints differ (wrong passphrase or corrupt)"},
      // Unreadable check ints read as 0 and 0; the key type then fails.
      {"section shorter than the check ints", bytes{0, 0, 0}, "ssh-ed25519", "key type is not ssh-ed25519", false},
      {"empty section", bytes{}, "ssh-ed25519", "key type is not ssh-ed25519", false},
      {"key type missing", wire().u32(1).u32(1).d, "ssh-ed25519", "key type is not ssh-ed25519"},
      {"key type with zero byte", wire().u32(1).u32(1).str(bytes{'s', 0}).d, "ssh-ed25519",
       "key type is not ssh-ed25519"},
      {"key type of 64 bytes", wire().u32(1).u32(1).str(std::string(64, 's')).d, "ssh-ed25519",
       "key type is not ssh-ed25519"},
      {"public of 31 bytes", ed_section(bytes(31, 3), sec), "ssh-ed25519", "bad ed25519 public"},
      {"secret of 63 bytes", ed_section(pub, bytes(63, 4)), "ssh-ed25519", "bad ed25519 secret"},
      {"secret missing", wire().u32(1).u32(1).str("ssh-ed25519").str(pub).d, "ssh-ed25519", "bad ed25519 secret"},
      {"secret/public mismatch", ed_section(pub, sec_other), "ssh-ed25519", "ed25519 secret/public mismatch"},
      {"rsa 2048", rsa_section(modulus(256), e, bytes(256, 7)), "ssh-rsa", nullptr},
      {"rsa 8192", rsa_section(modulus(1024), e, bytes(1024, 7)), "ssh-rsa", nullptr},
      {"rsa 2040", rsa_section(modulus(255), e, bytes(255, 7)), "ssh-rsa", "rsa key must be 2048..8192 bits"},
      {"rsa 16384", rsa_section(modulus(2048), e, bytes(2048, 7)), "ssh-rsa", "rsa key must be 2048..8192 bits"},
      {"rsa negative n", rsa_section(bytes(256, 0xc1), e, bytes(256, 7)), "ssh-rsa", "bad rsa key"},
      {"rsa negative e", rsa_section(modulus(256), bytes{0x81}, bytes(256, 7)), "ssh-rsa", "bad rsa key"},
      {"rsa without d", rsa_section(modulus(256), e, {}, false), "ssh-rsa", "bad rsa key"},
      {"rsa long exponent", rsa_section(modulus(1024), bytes(60, 0x11), bytes(1024, 7)), "ssh-rsa", "rsa key too large"},
  };
  for (const auto &c : cases) {
    key_parts s;
    s.priv = c.priv;
    s.pad = c.pad;
    loaded_key k(armour(build_file(s)), c.want, nullptr);
    if (c.msg) {
      EXPECT_EQ(k.rc, -1) << c.what;
      EXPECT_STREQ(k.err, c.msg) << c.what;
    } else {
      ASSERT_EQ(k.rc, 0) << c.what << ": " << k.err;
      if (k.k.type == 2) {
        // The blob is string "ssh-rsa", mpint e, mpint n.
        bytes n = modulus(k.k.rsa_nlen);
        EXPECT_EQ(k.blob(), wire().str("ssh-rsa").str(e).str(n).d) << c.what;
      } else {
        EXPECT_EQ(k.blob(), wire().str("ssh-ed25519").str(pub).d);
      }
    }
  }
}

// --- robustness sweeps ----------------------------------------------------------

const char *const KNOWN_MESSAGES[] = {
    "not an OPENSSH PRIVATE KEY block", "not an openssh-key-v1 file", "truncated key header",
    "unsupported cipher '", "unsupported KDF (only none/bcrypt)", "bad bcrypt KDF params",
    "bad bcrypt rounds", "key is encrypted: passphrase required", "exactly one key expected",
    "truncated key file", "check ints differ (wrong passphrase or corrupt)", "key type is not ",
    "bad ed25519 public", "bad ed25519 secret", "ed25519 secret/public mismatch", "bad rsa key",
    "rsa key must be 2048..8192 bits", "rsa key too large", "blob too large",
    "unsupported key type '", "bad ecdsa key", "ecdsa curve does not match the key type",
    "bad ecdsa private key", "ecdsa private/public mismatch",
};

void expect_clean(const loaded_key &k, const std::string &what) {
  if (k.rc == 0) {
    EXPECT_TRUE(k.k.type == 1 || k.k.type == 2 || k.k.type == 3) << what;
    EXPECT_LE(k.k.bloblen, HOSTKEY_BLOB_MAX) << what;
    return;
  }
  bool known = false;
  for (const char *m : KNOWN_MESSAGES) known = known || std::strncmp(k.err, m, std::strlen(m)) == 0;
  EXPECT_TRUE(known) << what << ": '" << k.err << "'";
}

void sweep(const bytes &file, const char *want, const char *pass, const std::string &label) {
  for (size_t n = 0; n < file.size(); ++n) {
    loaded_key k(armour(bytes(file.begin(), file.begin() + n)), want, pass);
    EXPECT_EQ(k.rc, -1) << label << " truncated to " << n;
    expect_clean(k, label + " truncated");
  }
  for (size_t i = 0; i < file.size(); ++i) {
    for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      bytes f = file;
      f[i] ^= x;
      loaded_key k(armour(f), want, pass);
      expect_clean(k, label + " byte " + std::to_string(i));
    }
  }
}

TEST(KeyFileRobustness, TruncationsAndByteFlipsOfPlainKeys) {
  sweep(decoded(fixture("ed25519")), "ssh-ed25519", nullptr, "ed25519");
  sweep(decoded(fixture("rsa2048")), "ssh-rsa", nullptr, "rsa2048");
  sweep(decoded(fixture("ecdsa384")), "ecdsa-sha2-nistp384", nullptr, "ecdsa384");
  sweep(decoded(fixture("ecdsa521")), nullptr, nullptr, "ecdsa521, any type");
}

TEST(KeyFileRobustness, ByteFlipsOfEncryptedKey) {
  // One bcrypt round keeps the many derivations cheap.
  key_parts s = bcrypt_ed25519("aes256-ctr", "pw");
  bytes file = build_file(s);
  loaded_key ok(armour(file), "ssh-ed25519", "pw");
  ASSERT_EQ(ok.rc, 0) << ok.err;
  size_t step = std::getenv("TW_SANITIZER_BUILD") ? 3 : 1;
  for (size_t i = 0; i < file.size(); i += step) {
    bytes f = file;
    f[i] ^= 0x40;
    loaded_key k(armour(f), "ssh-ed25519", "pw");
    expect_clean(k, "encrypted byte " + std::to_string(i));
  }
}

TEST(KeyFileRobustness, TextTruncations) {
  // Cutting the armoured text anywhere never loads a key by accident.
  std::string pem = fixture("ed25519");
  for (size_t n = 0; n + 1 < pem.size(); ++n) {
    loaded_key k(pem.substr(0, n), "ssh-ed25519", nullptr);
    EXPECT_EQ(k.rc, -1) << n;
    expect_clean(k, "text cut at " + std::to_string(n));
  }
}

}  // namespace
