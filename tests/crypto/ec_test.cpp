// P-256, P-384, P-521: ECDH and ECDSA against Wycheproof (every valid and
// invalid case, on every crypto path), SHA-384 through the hash selector,
// and the behaviour of key generation, signing and point checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_ec.h"
#include "crypto_paths.h"
#include "tw_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;
using tw_vectors::unhex;

TW_CRYPTO_PATHS(EcdhWycheproof);
TW_CRYPTO_PATHS(EcdsaWycheproof);

struct curve_case {
  tw_ec_curve curve;
  const char *name;      // Wycheproof's curve name
  const char *ecdh_file;
  const char *ecdsa_file;
  int hash_sel;          // the digest the ECDSA file uses, as a selector value
};

const curve_case CURVES[] = {
    {TW_EC_P256, "secp256r1", "ecdh_secp256r1_ecpoint_test.json", "ecdsa_secp256r1_sha256_p1363_test.json", 0},
    {TW_EC_P384, "secp384r1", "ecdh_secp384r1_ecpoint_test.json", "ecdsa_secp384r1_sha384_p1363_test.json",
     TW_HASH_SEL_SHA384},
    {TW_EC_P521, "secp521r1", "ecdh_secp521r1_ecpoint_test.json", "ecdsa_secp521r1_sha512_p1363_test.json", 1},
};

// The group orders n of the curves of CURVES, in the same order.
const char *const N_HEX[] = {
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
    "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5"
    "d03bb5c9b8899c47aebb6fb71e91386409",
};

bytes digest(int sel, const bytes &m) {
  tw_hash_ctx h;
  tw_hash_init(&h, sel);
  tw_hash_update(&h, m.data(), m.size());
  bytes out(tw_hash_len(sel));
  tw_hash_final(&h, out.data());
  return out;
}

// Every ECDH case: a valid or acceptable point gives the published secret
// or (acceptable only: compressed points, which SSH does not use) a refusal;
// an invalid one (off the curve, bad encoding, coordinates out of range) is
// refused.
TEST_P(EcdhWycheproof, EveryCase) {
  TW_NEED_VECTORS();
  for (const curve_case &cc : CURVES) {
    tw_json::Document doc;
    ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path(std::string("wycheproof/") + cc.ecdh_file), doc));
    int valid = 0, refused = 0, acceptable = 0;
    for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
      ASSERT_EQ(tw_vectors::str(g, "curve"), cc.name);
      for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
        bool a, b, c;
        const bytes pub = tw_vectors::hexmember(t, "public", &a);
        const bytes priv = tw_vectors::hexmember(t, "private", &b);
        const bytes want = tw_vectors::hexmember(t, "shared", &c);
        const long long id = tw_vectors::integer(t, "tcId");
        ASSERT_TRUE(a && b && c) << cc.name << " tcId " << id;
        const std::string result = tw_vectors::str(t, "result");
        uint8_t out[TW_EC_BYTES_MAX];
        const int rc = tw_ecdh(cc.curve, priv.data(), priv.size(), pub.data(), pub.size(), out);
        const bool point_ok = tw_ec_point_check(cc.curve, pub.data(), pub.size()) == 0;
        EXPECT_EQ(point_ok, rc == 0) << cc.name << " tcId " << id;
        if (result == "valid") {
          ASSERT_EQ(rc, 0) << cc.name << " tcId " << id;
          EXPECT_EQ(hex(out, tw_ec_bytes(cc.curve)), hex(want)) << cc.name << " tcId " << id;
          valid++;
        } else if (result == "invalid") {
          EXPECT_EQ(rc, -1) << cc.name << " tcId " << id << " accepted: " << tw_vectors::str(t, "comment");
          refused++;
        } else {
          if (rc == 0) {
            EXPECT_EQ(hex(out, tw_ec_bytes(cc.curve)), hex(want)) << cc.name << " tcId " << id;
          }
          acceptable++;
        }
      }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(refused, 0);
    printf("%s ECDH: %d valid matched, %d invalid refused, %d acceptable\n", cc.name, valid, refused,
           acceptable);
  }
}

// Every ECDSA case, signatures as r || s of the curve's length: a valid one
// verifies, an invalid one (r or s out of range, altered, wrong length) does
// not.
TEST_P(EcdsaWycheproof, EveryCase) {
  TW_NEED_VECTORS();
  for (const curve_case &cc : CURVES) {
    tw_json::Document doc;
    ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path(std::string("wycheproof/") + cc.ecdsa_file), doc));
    const size_t fb = tw_ec_bytes(cc.curve);
    int valid = 0, refused = 0;
    for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
      const tw_json::Value *key = tw_json::member(g, "publicKey");
      ASSERT_NE(key, nullptr);
      ASSERT_EQ(tw_vectors::str(*key, "curve"), cc.name);
      bool ok;
      const bytes pub = tw_vectors::hexmember(*key, "uncompressed", &ok);
      ASSERT_TRUE(ok);
      for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
        bool a, b;
        const bytes msg = tw_vectors::hexmember(t, "msg", &a);
        const bytes sig = tw_vectors::hexmember(t, "sig", &b);
        const long long id = tw_vectors::integer(t, "tcId");
        ASSERT_TRUE(a && b) << cc.name << " tcId " << id;
        const std::string result = tw_vectors::str(t, "result");
        ASSERT_NE(result, "acceptable") << cc.name << " tcId " << id;
        const bytes d = digest(cc.hash_sel, msg);
        int rc = -1;
        // The fixed-length form: anything else is not a signature of this curve.
        if (sig.size() == 2 * fb)
          rc = tw_ecdsa_verify(cc.curve, pub.data(), pub.size(), d.data(), d.size(), sig.data(), fb,
                               sig.data() + fb, fb);
        if (result == "valid") {
          EXPECT_EQ(rc, 0) << cc.name << " tcId " << id << ": " << tw_vectors::str(t, "comment");
          valid++;
        } else {
          EXPECT_EQ(rc, -1) << cc.name << " tcId " << id << " accepted: " << tw_vectors::str(t, "comment");
          refused++;
        }
      }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(refused, 0);
    printf("%s ECDSA: %d valid verified, %d invalid refused\n", cc.name, valid, refused);
  }
}

// SHA-384 through the selector: FIPS 180-4's examples (NIST's published
// "abc" and two-block answers), whole and in pieces.
TEST(HashSelector, Sha384) {
  const struct {
    std::string msg;
    const char *want;
  } cases[] = {
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
       "opqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
  };
  for (const auto &c : cases) {
    const bytes m(c.msg.begin(), c.msg.end());
    EXPECT_EQ(hex(digest(TW_HASH_SEL_SHA384, m)), c.want) << c.msg;
    tw_hash_ctx h;
    tw_hash_init(&h, TW_HASH_SEL_SHA384);
    for (uint8_t ch : m) tw_hash_update(&h, &ch, 1);
    uint8_t out[48];
    tw_hash_final(&h, out);
    EXPECT_EQ(hex(out, 48), c.want) << c.msg << " byte by byte";
  }
  EXPECT_EQ(tw_hash_len(TW_HASH_SEL_SHA384), 48u);
}

// Keys made here sign, the signatures verify under the derived point, and
// changing the digest, r or s or the key makes verification fail. Two
// signatures of one digest differ (the nonce is fresh each time) and both
// verify. ECDH agrees both ways.
TEST(Ec, KeysSignVerifyAgree) {
  for (const curve_case &cc : CURVES) {
    const size_t fb = tw_ec_bytes(cc.curve), pl = tw_ec_point_len(cc.curve);
    uint8_t d1[TW_EC_BYTES_MAX], d2[TW_EC_BYTES_MAX], q1[TW_EC_POINT_MAX], q2[TW_EC_POINT_MAX];
    ASSERT_EQ(tw_ec_keygen(cc.curve, d1, q1), 0) << cc.name;
    ASSERT_EQ(tw_ec_keygen(cc.curve, d2, q2), 0) << cc.name;
    EXPECT_EQ(tw_ec_point_check(cc.curve, q1, pl), 0);
    uint8_t q1b[TW_EC_POINT_MAX];
    ASSERT_EQ(tw_ec_public(cc.curve, d1, fb, q1b), 0);
    EXPECT_EQ(hex(q1, pl), hex(q1b, pl)) << cc.name;

    uint8_t s12[TW_EC_BYTES_MAX], s21[TW_EC_BYTES_MAX];
    ASSERT_EQ(tw_ecdh(cc.curve, d1, fb, q2, pl, s12), 0);
    ASSERT_EQ(tw_ecdh(cc.curve, d2, fb, q1, pl, s21), 0);
    EXPECT_EQ(hex(s12, fb), hex(s21, fb)) << cc.name;

    const bytes dg = digest(cc.hash_sel, bytes{'h', 'i'});
    uint8_t r[TW_EC_BYTES_MAX], s[TW_EC_BYTES_MAX], r2[TW_EC_BYTES_MAX], s2[TW_EC_BYTES_MAX];
    ASSERT_EQ(tw_ecdsa_sign(cc.curve, d1, fb, dg.data(), dg.size(), r, s), 0);
    ASSERT_EQ(tw_ecdsa_sign(cc.curve, d1, fb, dg.data(), dg.size(), r2, s2), 0);
    EXPECT_NE(hex(r, fb), hex(r2, fb)) << cc.name << ": nonce repeated";
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q1, pl, dg.data(), dg.size(), r, fb, s, fb), 0) << cc.name;
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q1, pl, dg.data(), dg.size(), r2, fb, s2, fb), 0) << cc.name;
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q2, pl, dg.data(), dg.size(), r, fb, s, fb), -1) << cc.name;
    bytes bad = dg;
    bad[0] ^= 1;
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q1, pl, bad.data(), bad.size(), r, fb, s, fb), -1) << cc.name;
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q1, pl, dg.data(), dg.size(), s, fb, r, fb), -1) << cc.name;
    // Leading zeros in r and s (as an mpint may carry) change nothing.
    uint8_t rz[TW_EC_BYTES_MAX + 1] = {0}, sz[TW_EC_BYTES_MAX + 1] = {0};
    std::memcpy(rz + 1, r, fb);
    std::memcpy(sz + 1, s, fb);
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q1, pl, dg.data(), dg.size(), rz, fb + 1, sz, fb + 1), 0);
    rz[0] = 1;
    EXPECT_EQ(tw_ecdsa_verify(cc.curve, q1, pl, dg.data(), dg.size(), rz, fb + 1, s, fb), -1);
  }
}

// Keys 1 and n - 1 (public points G and -G): in a verification both
// scalars then multiply multiples of G, so the ladder meets equal operands
// (about one signature in 16 at its first window) and opposite ones, which
// must give a doubling and the identity. Every signature verifies, and none
// does for another digest.
TEST(Ec, VerifyWithTheGeneratorAsKey) {
  for (size_t c = 0; c < 3; c++) {
    const curve_case &cc = CURVES[c];
    const size_t fb = tw_ec_bytes(cc.curve), pl = tw_ec_point_len(cc.curve);
    bytes one(fb, 0);
    one.back() = 1;
    bytes n_minus_1 = unhex(N_HEX[c]);
    n_minus_1.back() -= 1;
    for (const bytes &d : {one, n_minus_1}) {
      uint8_t q[TW_EC_POINT_MAX];
      ASSERT_EQ(tw_ec_public(cc.curve, d.data(), d.size(), q), 0) << cc.name;
      for (int i = 0; i < 160; i++) {
        const bytes dg = digest(cc.hash_sel, bytes{uint8_t(i), uint8_t(i >> 8), 'g'});
        uint8_t r[TW_EC_BYTES_MAX], sg[TW_EC_BYTES_MAX];
        ASSERT_EQ(tw_ecdsa_sign(cc.curve, d.data(), d.size(), dg.data(), dg.size(), r, sg), 0);
        ASSERT_EQ(tw_ecdsa_verify(cc.curve, q, pl, dg.data(), dg.size(), r, fb, sg, fb), 0)
            << cc.name << " signature " << i << " of key " << hex(d);
        bytes other = dg;
        other[1] ^= 0x40;
        EXPECT_EQ(tw_ecdsa_verify(cc.curve, q, pl, other.data(), other.size(), r, fb, sg, fb), -1);
      }
    }
  }
}

// v + add (add may be negative), v big-endian, no overflow past its length.
bytes be_add(bytes v, int add) {
  int carry = add;
  for (size_t i = v.size(); i-- > 0 && carry != 0;) {
    const int x = v[i] + carry;
    v[i] = (uint8_t)(x & 0xff);
    carry = x >> 8;  // arithmetic shift: -1 for a borrow
  }
  return v;
}

// The any-point multiplication of ECDH recodes the key in signed digits
// after swapping it for n - k above n/2; keys at the ends of [1, n-1] and
// around n/2 are where those steps could meet equal operands or the wrong
// half. Each such key, times G, gives the x of its public point (made by the
// separate fixed-base code), and times another point Q = d * G gives the
// same secret as d times the key's public point.
TEST(Ec, EcdhAtScalarEdges) {
  for (size_t c = 0; c < 3; c++) {
    const curve_case &cc = CURVES[c];
    const size_t fb = tw_ec_bytes(cc.curve), pl = tw_ec_point_len(cc.curve);
    const bytes n = unhex(N_HEX[c]);
    bytes half = n;  // (n - 1) / 2, n odd
    for (size_t i = 0, rem = 0; i < half.size(); i++) {
      const size_t x = rem * 256 + n[i];
      half[i] = (uint8_t)(x / 2);
      rem = x % 2;
    }
    std::vector<bytes> keys;
    for (int i = 1; i <= 40; i++) {
      keys.push_back(be_add(bytes(fb, 0), i));
      keys.push_back(be_add(n, -i));
    }
    for (int i = -3; i <= 3; i++) keys.push_back(be_add(half, i));
    uint8_t g[TW_EC_POINT_MAX], d[TW_EC_BYTES_MAX], q[TW_EC_POINT_MAX];
    ASSERT_EQ(tw_ec_public(cc.curve, keys[0].data(), fb, g), 0);
    ASSERT_EQ(tw_ec_keygen(cc.curve, d, q), 0);
    for (const bytes &k : keys) {
      uint8_t pub[TW_EC_POINT_MAX], x[TW_EC_BYTES_MAX], s1[TW_EC_BYTES_MAX], s2[TW_EC_BYTES_MAX];
      ASSERT_EQ(tw_ec_public(cc.curve, k.data(), fb, pub), 0) << cc.name << " " << hex(k);
      ASSERT_EQ(tw_ecdh(cc.curve, k.data(), fb, g, pl, x), 0) << cc.name << " " << hex(k);
      EXPECT_EQ(hex(x, fb), hex(pub + 1, fb)) << cc.name << " key " << hex(k);
      ASSERT_EQ(tw_ecdh(cc.curve, k.data(), fb, q, pl, s1), 0);
      ASSERT_EQ(tw_ecdh(cc.curve, d, fb, pub, pl, s2), 0);
      EXPECT_EQ(hex(s1, fb), hex(s2, fb)) << cc.name << " key " << hex(k);
    }
  }
}

// Private keys outside [1, n-1] and malformed points are refused by every
// call that takes them.
TEST(Ec, BadKeysAndPointsRefused) {
  for (const curve_case &cc : CURVES) {
    const size_t fb = tw_ec_bytes(cc.curve), pl = tw_ec_point_len(cc.curve);
    uint8_t d[TW_EC_BYTES_MAX], q[TW_EC_POINT_MAX], out[TW_EC_POINT_MAX];
    ASSERT_EQ(tw_ec_keygen(cc.curve, d, q), 0);
    const uint8_t zero[TW_EC_BYTES_MAX] = {0};
    uint8_t big[TW_EC_BYTES_MAX];
    std::memset(big, 0xff, sizeof big);  // above n (every byte of it)
    const uint8_t dg[32] = {1};
    for (const uint8_t *bad : {zero, (const uint8_t *)big}) {
      EXPECT_EQ(tw_ec_public(cc.curve, bad, fb, out), -1) << cc.name;
      EXPECT_EQ(tw_ecdh(cc.curve, bad, fb, q, pl, out), -1) << cc.name;
      EXPECT_EQ(tw_ecdsa_sign(cc.curve, bad, fb, dg, sizeof dg, out, out + fb), -1) << cc.name;
    }
    // A nonzero byte in front of a full-length key is out of range, too.
    uint8_t longer[TW_EC_BYTES_MAX + 1] = {1};
    std::memcpy(longer + 1, d, fb);
    EXPECT_EQ(tw_ec_public(cc.curve, longer, fb + 1, out), -1);
    longer[0] = 0;
    EXPECT_EQ(tw_ec_public(cc.curve, longer, fb + 1, out), 0);

    struct {
      const char *what;
      size_t at;      // byte changed (or the length cut when len_cut)
      uint8_t value;
      bool len_cut;
    } cases[] = {
        {"compressed tag", 0, 0x02, false}, {"hybrid tag", 0, 0x06, false},
        {"y changed", pl - 1, 0, false},    {"cut by one", pl - 1, 0, true},
        {"x set to p's bytes", 1, 0xff, false},
    };
    for (const auto &c : cases) {
      uint8_t p[TW_EC_POINT_MAX];
      std::memcpy(p, q, pl);
      size_t len = pl;
      if (c.len_cut)
        len = c.at;
      else if (std::strcmp(c.what, "y changed") == 0)
        p[c.at] ^= 1;
      else if (std::strcmp(c.what, "x set to p's bytes") == 0)
        std::memset(p + 1, 0xff, fb);  // at or above p on every curve
      else
        p[c.at] = c.value;
      EXPECT_EQ(tw_ec_point_check(cc.curve, p, len), -1) << cc.name << " " << c.what;
      EXPECT_EQ(tw_ecdh(cc.curve, d, fb, p, len, out), -1) << cc.name << " " << c.what;
    }
  }
  uint8_t d[TW_EC_BYTES_MAX], q[TW_EC_POINT_MAX];
  EXPECT_EQ(tw_ec_keygen(TW_EC_NONE, d, q), -1);
  EXPECT_EQ(tw_ec_bytes(TW_EC_NONE), 0u);
}

}  // namespace
