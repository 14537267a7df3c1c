// Public-key blobs, fingerprints, signatures: our signatures checked under the
// keys ssh-keygen wrote, ssh-keygen's and OpenSSL's signatures checked by
// key_verify, and the refusals of the verifier and the signer.
#include <gtest/gtest.h>

#include "keys_util.h"

namespace {

using namespace keys_test;

const std::string PASS = fixture("passphrase.txt");
const std::string MESSAGE = fixture("message.txt");

bytes msg_bytes() { return bytes(MESSAGE.begin(), MESSAGE.end()); }

// A scope-owned wbuf whose contents the tests compare as bytes.
struct owned_wbuf : wbuf_scope {
  bytes get() const { return bytes(b.p, b.p + b.len); }
};

int verify(const bytes &blob, const char *alg, const bytes &sig, const bytes &m) {
  return key_verify(blob.data(), blob.size(), alg, sig.data(), sig.size(), m.data(), m.size());
}

bytes sig_blob(const std::string &alg, const bytes &sig) { return wire().str(alg).str(sig).d; }

// --- fingerprints (base64 itself: tests/base/text_test.cpp) -------------------

TEST(Fingerprint, FormAndCut) {
  for (size_t n : {0, 1, 51, 1100}) {
    bytes blob(n, 0x42);
    std::string fp = fingerprint(blob);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
    EXPECT_EQ(fp.find('='), std::string::npos);
  }
  // SHA-256 of the empty string, as OpenSSH would print it.
  EXPECT_EQ(fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  char small[12];
  bytes blob(51, 1);
  key_fingerprint(blob.data(), blob.size(), small, sizeof small);
  EXPECT_EQ(std::string(small), fingerprint(blob).substr(0, 11));
}

// --- sign with our loader, verify under ssh-keygen's public key -----------------

struct sign_case {
  const char *key;
  const char *want;
  bool encrypted;
  const char *alg;
};

class SignVerify : public ::testing::TestWithParam<sign_case> {};

TEST_P(SignVerify, RoundTripUnderPubFile) {
  const auto &c = GetParam();
  loaded_key k(fixture(c.key), c.want, c.encrypted ? PASS.c_str() : nullptr);
  ASSERT_EQ(k.rc, 0) << k.err;
  bytes pub = pub_blob(fixture(std::string(c.key) + ".pub"));
  bytes m = msg_bytes();
  owned_wbuf sb;
  wb_u8(&sb.b, 0x77);  // signatures are appended, not written over
  ASSERT_EQ(key_sign(&k.k, c.alg, m.data(), m.size(), &sb.b), 0);
  bytes all = sb.get();
  ASSERT_EQ(all[0], 0x77);
  bytes sig(all.begin() + 1, all.end());

  // string algorithm, string signature of k bytes (RSA) or 64 bytes.
  rbuf r;
  rb_init(&r, sig.data(), sig.size());
  char alg[32];
  ASSERT_EQ(rb_cstr(&r, alg, sizeof alg), 0);
  EXPECT_STREQ(alg, c.alg);
  size_t slen = 0;
  ASSERT_NE(rb_str(&r, &slen), nullptr);
  // ECDSA: two mpints, each at most the curve's length and a sign byte.
  if (k.k.type == HOSTKEY_ECDSA)
    EXPECT_LE(slen, 2 * (4 + 1 + (k.k.ec_publen - 1) / 2));
  else
    EXPECT_EQ(slen, k.k.type == 1 ? 64u : k.k.rsa_nlen);
  EXPECT_EQ(rb_left(&r), 0u);

  EXPECT_EQ(verify(pub, c.alg, sig, m), 0);
  bytes m2 = m;
  m2.back() ^= 1;
  EXPECT_EQ(verify(pub, c.alg, sig, m2), -1);
  bytes bad = sig;
  bad[bad.size() - 5] ^= 0x10;
  EXPECT_EQ(verify(pub, c.alg, bad, m), -1);
  // Empty messages sign and verify too (skipped for the slowest key size).
  if (k.k.type == 2 && k.k.rsa_nlen > 512) return;
  owned_wbuf e;
  ASSERT_EQ(key_sign(&k.k, c.alg, nullptr, 0, &e.b), 0);
  EXPECT_EQ(key_verify(pub.data(), pub.size(), c.alg, e.b.p, e.b.len, nullptr, 0), 0);
}

const sign_case SIGN_CASES[] = {
    {"ed25519", "ssh-ed25519", false, "ssh-ed25519"},
    {"ed25519-enc16", "ssh-ed25519", true, "ssh-ed25519"},
    {"rsa2048", "ssh-rsa", false, "rsa-sha2-256"},
    {"rsa2048-enc4", "ssh-rsa", true, "rsa-sha2-512"},
    {"rsa3072", "ssh-rsa", false, "rsa-sha2-512"},
    {"rsa4096", "ssh-rsa", false, "rsa-sha2-256"},
    {"rsa8192", "ssh-rsa", false, "rsa-sha2-512"},
    {"ecdsa256", "ecdsa-sha2-nistp256", false, "ecdsa-sha2-nistp256"},
    {"ecdsa256-enc16", "ecdsa-sha2-nistp256", true, "ecdsa-sha2-nistp256"},
    {"ecdsa384", "ecdsa-sha2-nistp384", false, "ecdsa-sha2-nistp384"},
    {"ecdsa384-enc4", "ecdsa-sha2-nistp384", true, "ecdsa-sha2-nistp384"},
    {"ecdsa521", "ecdsa-sha2-nistp521", false, "ecdsa-sha2-nistp521"},
    {"ecdsa521-enc8", "ecdsa-sha2-nistp521", true, "ecdsa-sha2-nistp521"},
};

INSTANTIATE_TEST_SUITE_P(Keys, SignVerify, ::testing::ValuesIn(SIGN_CASES), [](const auto &info) {
  std::string n = std::string(info.param.key) + "_" + info.param.alg;
  for (auto &ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// --- signatures made elsewhere ----------------------------------------------------

// The data an SSHSIG signature covers (PROTOCOL.sshsig): "SSHSIG", string
// namespace, string reserved, string hash algorithm, string H(message).
struct sshsig {
  bytes pubkey, signed_data, sigblob;
  std::string hashalg;
};

sshsig read_sshsig(const std::string &armoured, const bytes &message) {
  const std::string B = "-----BEGIN SSH SIGNATURE-----", E = "-----END SSH SIGNATURE-----";
  size_t p = armoured.find(B), q = armoured.find(E);
  bytes raw = b64(armoured.substr(p + B.size(), q - p - B.size()));
  rbuf r;
  rb_init(&r, raw.data(), raw.size());
  sshsig s;
  const uint8_t *magic = rb_raw(&r, 6);
  EXPECT_TRUE(magic && std::memcmp(magic, "SSHSIG", 6) == 0);
  EXPECT_EQ(rb_u32(&r), 1u);
  size_t n = 0;
  const uint8_t *pk = rb_str(&r, &n);
  s.pubkey.assign(pk, pk + n);
  const uint8_t *ns = rb_str(&r, &n);
  std::string nsp(reinterpret_cast<const char *>(ns), n);
  const uint8_t *res = rb_str(&r, &n);
  bytes reserved(res, res + n);
  const uint8_t *ha = rb_str(&r, &n);
  s.hashalg.assign(reinterpret_cast<const char *>(ha), n);
  const uint8_t *sg = rb_str(&r, &n);
  s.sigblob.assign(sg, sg + n);
  EXPECT_EQ(r.err, 0);

  bytes h;
  if (s.hashalg == "sha512") {
    h.resize(64);
    tw_sha512(message.data(), message.size(), h.data());
  } else {
    h.resize(32);
    tw_sha256(message.data(), message.size(), h.data());
  }
  s.signed_data = wire().raw("SSHSIG").str(nsp).str(reserved).str(s.hashalg).str(h).d;
  return s;
}

TEST(ForeignSignatures, SshKeygenSshsigVerifies) {
  struct {
    const char *sig, *key, *hashalg, *alg;
  } cases[] = {
      {"message.ed25519.sig", "ed25519", "sha512", "ssh-ed25519"},
      {"message.rsa2048.sig", "rsa2048", "sha512", "rsa-sha2-512"},
      {"message.rsa3072-sha256.sig", "rsa3072", "sha256", "rsa-sha2-512"},
      {"message.ecdsa256.sig", "ecdsa256", "sha512", "ecdsa-sha2-nistp256"},
      {"message.ecdsa384.sig", "ecdsa384", "sha512", "ecdsa-sha2-nistp384"},
      {"message.ecdsa521.sig", "ecdsa521", "sha512", "ecdsa-sha2-nistp521"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sig);
    sshsig s = read_sshsig(fixture(c.sig), msg_bytes());
    bytes pub = pub_blob(fixture(std::string(c.key) + ".pub"));
    EXPECT_EQ(s.pubkey, pub);
    EXPECT_EQ(s.hashalg, c.hashalg);
    EXPECT_EQ(verify(pub, c.alg, s.sigblob, s.signed_data), 0);
    // A different message, or the same signature claimed for the other hash.
    bytes other = msg_bytes();
    other[0] ^= 0x20;
    EXPECT_EQ(verify(pub, c.alg, s.sigblob, read_sshsig(fixture(c.sig), other).signed_data), -1);
    if (std::string(c.alg) == "rsa-sha2-512") {
      EXPECT_EQ(verify(pub, "rsa-sha2-256", s.sigblob, s.signed_data), -1);
    }
  }
}

TEST(ForeignSignatures, OpensslPkcs1AndNoSha1) {
  bytes pub = pub_blob(fixture("rsa2048.pub"));
  bytes m = msg_bytes();
  auto raw = [](const char *h) {
    std::string s = fixture(std::string("message.rsa2048.") + h + ".raw");
    return bytes(s.begin(), s.end());
  };
  EXPECT_EQ(verify(pub, "rsa-sha2-256", sig_blob("rsa-sha2-256", raw("sha256")), m), 0);
  EXPECT_EQ(verify(pub, "rsa-sha2-512", sig_blob("rsa-sha2-512", raw("sha512")), m), 0);
  EXPECT_EQ(verify(pub, "rsa-sha2-512", sig_blob("rsa-sha2-512", raw("sha256")), m), -1);
  // A correct SHA-1 signature is refused under every name.
  bytes sha1 = raw("sha1");
  EXPECT_EQ(verify(pub, "ssh-rsa", sig_blob("ssh-rsa", sha1), m), -1);
  EXPECT_EQ(verify(pub, "rsa-sha2-256", sig_blob("rsa-sha2-256", sha1), m), -1);
  // Our signer is deterministic and agrees with OpenSSL byte for byte.
  loaded_key k(fixture("rsa2048"), "ssh-rsa", nullptr);
  ASSERT_EQ(k.rc, 0);
  owned_wbuf sb;
  ASSERT_EQ(key_sign(&k.k, "rsa-sha2-256", m.data(), m.size(), &sb.b), 0);
  EXPECT_EQ(sb.get(), sig_blob("rsa-sha2-256", raw("sha256")));
}

// --- verifier refusals -------------------------------------------------------------

TEST(KeyVerify, BlobAndAlgorithmRules) {
  loaded_key ed(fixture("ed25519"), "ssh-ed25519", nullptr);
  loaded_key rsa(fixture("rsa2048"), "ssh-rsa", nullptr);
  ASSERT_EQ(ed.rc, 0);
  ASSERT_EQ(rsa.rc, 0);
  bytes m = msg_bytes();
  auto sign = [&](const hostkey &k, const char *alg) {
    owned_wbuf sb;
    EXPECT_EQ(key_sign(&k, alg, m.data(), m.size(), &sb.b), 0);
    return sb.get();
  };
  bytes eds = sign(ed.k, "ssh-ed25519");
  bytes r256 = sign(rsa.k, "rsa-sha2-256");
  bytes r512 = sign(rsa.k, "rsa-sha2-512");
  bytes edpub = ed.blob(), rsapub = rsa.blob();
  bytes ed_raw(eds.end() - 64, eds.end());

  bytes edpub_tail = edpub;
  edpub_tail.push_back(0);  // trailing bytes after the key blob's fields are ignored
  bytes rsapub_tail = rsapub;
  rsapub_tail.insert(rsapub_tail.end(), {1, 2, 3});
  bytes eds_tail = eds;
  eds_tail.push_back(0);
  bytes ed_sig63(ed_raw.begin(), ed_raw.end() - 1);
  bytes ed_sig65 = ed_raw;
  ed_sig65.push_back(0);
  bytes ed_pub31 = wire().str("ssh-ed25519").str(bytes(edpub.end() - 32, edpub.end() - 1)).d;
  bytes rsa_r512_as_256 = sig_blob("rsa-sha2-256", bytes(r512.begin() + 4 + 12 + 4, r512.end()));

  struct {
    const char *what;
    const bytes &blob;
    const char *alg;
    bytes sig;
    int want;
  } cases[] = {
      {"ed25519", edpub, "ssh-ed25519", eds, 0},
      {"ed25519, key blob with trailing byte", edpub_tail, "ssh-ed25519", eds, 0},
      {"rsa-sha2-256", rsapub, "rsa-sha2-256", r256, 0},
      {"rsa-sha2-512", rsapub, "rsa-sha2-512", r512, 0},
      {"rsa, key blob with trailing bytes", rsapub_tail, "rsa-sha2-512", r512, 0},
      {"extra byte after signature", edpub, "ssh-ed25519", eds_tail, -1},
      {"512 blob checked as 256", rsapub, "rsa-sha2-256", r512, -1},
      {"512 signature renamed 256", rsapub, "rsa-sha2-256", rsa_r512_as_256, -1},
      {"alg ssh-rsa", rsapub, "ssh-rsa", sig_blob("ssh-rsa", bytes(r256.end() - 256, r256.end())), -1},
      {"ed25519 signature of 63 bytes", edpub, "ssh-ed25519", sig_blob("ssh-ed25519", ed_sig63), -1},
      {"ed25519 signature of 65 bytes", edpub, "ssh-ed25519", sig_blob("ssh-ed25519", ed_sig65), -1},
      {"ed25519 public key of 31 bytes", ed_pub31, "ssh-ed25519", eds, -1},
      {"ed25519 key with rsa alg", edpub, "rsa-sha2-256", r256, -1},
      {"rsa key with ed25519 alg", rsapub, "ssh-ed25519", eds, -1},
      {"unknown alg", edpub, "ssh-dss", sig_blob("ssh-dss", ed_raw), -1},
      {"empty signature blob", edpub, "ssh-ed25519", {}, -1},
      {"signature string missing", edpub, "ssh-ed25519", wire().str("ssh-ed25519").d, -1},
      {"empty key blob", bytes{}, "ssh-ed25519", eds, -1},
  };
  for (const auto &c : cases) EXPECT_EQ(verify(c.blob, c.alg, c.sig, m), c.want) << c.what;
  EXPECT_EQ(key_verify(edpub.data(), edpub.size(), nullptr, eds.data(), eds.size(), m.data(), m.size()), -1);
}

// ECDSA blobs: the algorithm is the key type, the blob's curve name must be
// the type's, and the signature is exactly two mpints in range.
TEST(KeyVerify, EcdsaBlobRules) {
  loaded_key k256(fixture("ecdsa256"), "ecdsa-sha2-nistp256", nullptr);
  loaded_key k384(fixture("ecdsa384"), "ecdsa-sha2-nistp384", nullptr);
  ASSERT_EQ(k256.rc, 0) << k256.err;
  ASSERT_EQ(k384.rc, 0) << k384.err;
  const bytes m = msg_bytes();
  owned_wbuf sb;
  ASSERT_EQ(key_sign(&k256.k, "ecdsa-sha2-nistp256", m.data(), m.size(), &sb.b), 0);
  const bytes sig = sb.get();
  const char *alg = "ecdsa-sha2-nistp256";
  const bytes pub = k256.blob();
  const bytes point(k256.k.ec_pub, k256.k.ec_pub + k256.k.ec_publen);
  // The inner r and s.
  rbuf r;
  rb_init(&r, sig.data(), sig.size());
  char name[32];
  ASSERT_EQ(rb_cstr(&r, name, sizeof name), 0);
  size_t il = 0;
  const uint8_t *inner = rb_str(&r, &il);
  ASSERT_NE(inner, nullptr);
  const bytes rs(inner, inner + il);
  rbuf ir;
  rb_init(&ir, rs.data(), rs.size());
  size_t rl = 0, sl = 0;
  const uint8_t *rp = rb_mpint(&ir, &rl);
  const uint8_t *sp = rb_mpint(&ir, &sl);
  ASSERT_TRUE(rp && sp);
  const bytes rv(rp, rp + rl), sv(sp, sp + sl);
  const bytes n256 = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                      0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                      0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  auto mp = [](const bytes &v) {
    wbuf_scope w;
    wb_mpint(&w.b, v.data(), v.size());
    return bytes(w.b.p, w.b.p + w.b.len);
  };
  auto with_rs = [&](const bytes &inner_rs) { return sig_blob(alg, inner_rs); };
  auto cat = [](bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  bytes rs_tail = rs;
  rs_tail.push_back(0);
  const bytes swapped = cat(mp(sv), mp(rv));
  const bytes r_is_n = cat(mp(n256), mp(sv));
  const bytes zero_s = cat(mp(rv), mp(bytes{}));
  bytes off_curve = point;
  off_curve.back() ^= 1;

  struct {
    const char *what;
    bytes blob;
    const char *alg;
    bytes sig;
    int want;
  } cases[] = {
      {"valid", pub, alg, sig, 0},
      {"key of another curve", k384.blob(), "ecdsa-sha2-nistp384", with_rs(rs), -1},
      {"checked under another curve's name", pub, "ecdsa-sha2-nistp384", sig, -1},
      {"blob naming another curve", wire().str(alg).str("nistp384").str(point).d, alg, sig, -1},
      {"point off the curve", wire().str(alg).str("nistp256").str(off_curve).d, alg, sig, -1},
      {"trailing byte after the point", wire().str(alg).str("nistp256").str(point).u32(0).d, alg, sig, -1},
      {"trailing byte after s", pub, alg, with_rs(rs_tail), -1},
      {"r and s swapped", pub, alg, with_rs(swapped), -1},
      {"r equal to n", pub, alg, with_rs(r_is_n), -1},
      {"s zero", pub, alg, with_rs(zero_s), -1},
      {"s missing", pub, alg, with_rs(mp(rv)), -1},
  };
  for (const auto &c : cases) EXPECT_EQ(verify(c.blob, c.alg, c.sig, m), c.want) << c.what;

  // Signing under another curve's name, or another type's, is refused.
  for (const char *other : {"ecdsa-sha2-nistp384", "ssh-ed25519", "rsa-sha2-256"}) {
    owned_wbuf o;
    EXPECT_EQ(key_sign(&k256.k, other, m.data(), m.size(), &o.b), -1) << other;
    EXPECT_EQ(o.b.len, 0u);
  }
}

TEST(KeySign, RefusalsAppendNothing) {
  loaded_key ed(fixture("ed25519"), "ssh-ed25519", nullptr);
  loaded_key rsa(fixture("rsa2048"), "ssh-rsa", nullptr);
  ASSERT_EQ(ed.rc, 0);
  ASSERT_EQ(rsa.rc, 0);
  hostkey empty{};
  const uint8_t m[] = {1, 2, 3};
  struct {
    const hostkey *k;
    const char *alg;
  } cases[] = {
      {&ed.k, "rsa-sha2-256"}, {&ed.k, "ssh-rsa"}, {&rsa.k, "ssh-rsa"},
      {&rsa.k, "ssh-ed25519"}, {&empty, "ssh-ed25519"}, {&ed.k, nullptr},
  };
  for (const auto &c : cases) {
    owned_wbuf sb;
    wb_u8(&sb.b, 9);
    EXPECT_EQ(key_sign(c.k, c.alg, m, sizeof m, &sb.b), -1) << (c.alg ? c.alg : "null");
    EXPECT_EQ(sb.b.len, 1u);
  }
  // A buffer that cannot take the blob is refused whole.
  wbuf tiny;
  wb_init(&tiny, 40);
  EXPECT_EQ(key_sign(&ed.k, "ssh-ed25519", m, sizeof m, &tiny), -1);
  EXPECT_EQ(tiny.len, 0u);
  wb_free(&tiny);
}

TEST(KeyFree, WipesAndIsIdempotent) {
  loaded_key rsa(fixture("rsa2048"), "ssh-rsa", nullptr);
  ASSERT_EQ(rsa.rc, 0);
  key_free(&rsa.k);
  hostkey zero{};
  EXPECT_EQ(0, std::memcmp(&rsa.k, &zero, sizeof zero));
  key_free(&rsa.k);
  key_free(&zero);
  key_free(nullptr);
}

}  // namespace
