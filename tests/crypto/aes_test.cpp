// AES block cipher, counter mode and GCM against FIPS-197, NIST CAVP (KAT and
// Monte Carlo), SP 800-38A, the GCM submission's test cases and Wycheproof.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto_paths.h"
#include "tw_vectors.h"

namespace {

TW_CRYPTO_PATHS(Aes);
TW_CRYPTO_PATHS(AesCtr);
TW_CRYPTO_PATHS(AesGcm);

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;
using tw_vectors::unhex;

// Checks AES block encryption, counter mode and GCM against published vectors and against each
// other: this helper encrypts one 16-byte block into a new buffer, and its result serves as the
// expected keystream or tag for the other modes. The tests that load vector files count their
// records and compare the count at the end, so a file that was cut short fails. Contexts carry
// state: a counter-mode context moves along its stream with each call, and a GCM context moves its
// nonce on after each success, so a test that wants to start over calls init again.
bytes aes_block(const bytes &key, const bytes &pt) {
  tw_aes_ctx c;
  tw_aes_setkey(&c, key.data(), (int)key.size() * 8);
  bytes out(16);
  tw_aes_encrypt(&c, pt.data(), out.data());
  return out;
}

// --- block cipher -------------------------------------------------------------

TEST_P(Aes, Fips197AppendixC) {
  bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  bytes pt = unhex("00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex(aes_block(bytes(key.begin(), key.begin() + 16), pt)),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(hex(aes_block(bytes(key.begin(), key.begin() + 24), pt)),
            "dda97ca4864cdfe06eaf70a0ec0d7191");
  EXPECT_EQ(hex(aes_block(key, pt)), "8ea2b7ca516745bfeafc49904b496089");

  // In place: out may be the same block as in.
  tw_aes_ctx c;
  tw_aes_setkey(&c, key.data(), 256);
  tw_aes_encrypt(&c, pt.data(), pt.data());
  EXPECT_EQ(hex(pt), "8ea2b7ca516745bfeafc49904b496089");
}

// Known-answer files: the DECRYPT sections state the same relation
// E(KEY, PLAINTEXT) = CIPHERTEXT, so the forward cipher checks them too.
TEST_P(Aes, CavpEcbKnownAnswers) {
  TW_NEED_VECTORS();
  const char *files[] = {"ECBGFSbox128.rsp", "ECBGFSbox256.rsp", "ECBKeySbox128.rsp",
                         "ECBKeySbox256.rsp", "ECBVarKey128.rsp", "ECBVarKey256.rsp",
                         "ECBVarTxt128.rsp", "ECBVarTxt256.rsp"};
  int total = 0;
  for (const char *f : files) {
    std::vector<tw_vectors::rsp_record> recs;
    ASSERT_TRUE(tw_vectors::read_rsp(tw_vectors::path(std::string("nist-cavp/") + f), recs)) << f;
    int n = 0;
    for (const auto &r : recs) {
      if (!r.get("KEY")) continue;
      bool a, b, c;
      bytes key = r.bytes("KEY", &a), pt = r.bytes("PLAINTEXT", &b), ct = r.bytes("CIPHERTEXT", &c);
      ASSERT_TRUE(a && b && c && pt.size() == 16 && ct.size() == 16) << f << " line " << r.line;
      EXPECT_EQ(hex(aes_block(key, pt)), hex(ct)) << f << " " << r.section << " COUNT " << r.num("COUNT");
      n++;
    }
    EXPECT_GT(n, 0) << f;
    total += n;
  }
  EXPECT_EQ(total, 14 + 10 + 42 + 32 + 256 + 512 + 256 + 256);
  printf("AES ECB KAT: %d records checked\n", total);
}

// Monte Carlo (AESAVS section 6.4): each record is 1000 chained encryptions
// under one key. A DECRYPT record runs 1000 decryptions from CIPHERTEXT to
// PLAINTEXT, which is the same chain run forward from PLAINTEXT.
TEST_P(Aes, CavpEcbMonteCarlo) {
  TW_NEED_VECTORS();
  int total = 0;
  for (const char *f : {"ECBMCT128.rsp", "ECBMCT256.rsp"}) {
    std::vector<tw_vectors::rsp_record> recs;
    ASSERT_TRUE(tw_vectors::read_rsp(tw_vectors::path(std::string("nist-cavp/") + f), recs)) << f;
    for (const auto &r : recs) {
      if (!r.get("KEY")) continue;
      bool a, b, c;
      bytes key = r.bytes("KEY", &a), pt = r.bytes("PLAINTEXT", &b), ct = r.bytes("CIPHERTEXT", &c);
      ASSERT_TRUE(a && b && c);
      bytes x = pt;
      tw_aes_ctx ctx;
      tw_aes_setkey(&ctx, key.data(), (int)key.size() * 8);
      for (int j = 0; j < 1000; j++) tw_aes_encrypt(&ctx, x.data(), x.data());
      EXPECT_EQ(hex(x), hex(ct)) << f << " " << r.section << " COUNT " << r.num("COUNT");
      total++;
    }
  }
  EXPECT_EQ(total, 400);
  printf("AES ECB MCT: %d records checked\n", total);
}

// --- counter mode ---------------------------------------------------------------

TEST_P(AesCtr, Sp800_38a) {
  TW_NEED_VECTORS();
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("aes_ctr_sp800_38a_test.json"), doc));
  int n = 0;
  for (const auto &t : tw_json::member(doc, "tests")->GetArray()) {
    bool a, b, c, d;
    bytes key = tw_vectors::hexmember(t, "key_hex", &a);
    bytes iv = tw_vectors::hexmember(t, "initial_counter_hex", &b);
    bytes pt = tw_vectors::hexmember(t, "plaintext_hex", &c);
    bytes ct = tw_vectors::hexmember(t, "ciphertext_hex", &d);
    ASSERT_TRUE(a && b && c && d);
    // One call, and split at every pair of cut points (zero-length calls
    // included): the stream must be the same.
    for (size_t cut1 = 0; cut1 <= pt.size(); cut1 += 3) {
      for (size_t cut2 = cut1; cut2 <= pt.size(); cut2 += 5) {
        bytes x = pt;
        tw_aesctr_ctx ctx;
        tw_aesctr_init(&ctx, key.data(), (int)key.size() * 8, iv.data());
        tw_aesctr_xor(&ctx, x.data(), cut1);
        tw_aesctr_xor(&ctx, x.data() + cut1, 0);
        tw_aesctr_xor(&ctx, x.data() + cut1, cut2 - cut1);
        tw_aesctr_xor(&ctx, x.data() + cut2, pt.size() - cut2);
        ASSERT_EQ(hex(x), hex(ct)) << "tcId " << tw_vectors::integer(t, "tcId") << " cuts " << cut1
                                   << "," << cut2;
      }
    }
    // Decryption is the same operation.
    bytes x = ct;
    tw_aesctr_ctx ctx;
    tw_aesctr_init(&ctx, key.data(), (int)key.size() * 8, iv.data());
    tw_aesctr_xor(&ctx, x.data(), x.size());
    EXPECT_EQ(hex(x), hex(pt));
    n++;
  }
  EXPECT_EQ(n, 2);
}

// aes192-ctr: SP 800-38A F.5.3 (CTR-AES192.Encrypt), which the shared file
// leaves out, whole and split at every block boundary and inside blocks.
TEST_P(AesCtr, Sp800_38a_Aes192) {
  bytes key = unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  bytes pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string ct =
      "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
      "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050";
  for (size_t cut : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(33), pt.size()}) {
    bytes x = pt;
    tw_aesctr_ctx ctx;
    tw_aesctr_init(&ctx, key.data(), 192, iv.data());
    tw_aesctr_xor(&ctx, x.data(), cut);
    tw_aesctr_xor(&ctx, x.data() + cut, pt.size() - cut);
    EXPECT_EQ(hex(x), ct) << "cut " << cut;
  }
}

// The whole 16-byte counter is one big-endian integer (RFC 4344 section 4):
// all-ones is followed by all-zeros, and a carry crosses the 64-bit halves.
TEST_P(AesCtr, CounterCarriesAndWraps) {
  bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  struct {
    const char *iv, *next;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
  };
  for (const auto &c : cases) {
    bytes iv = unhex(c.iv), next = unhex(c.next);
    bytes ks(48, 0);
    tw_aesctr_ctx ctx;
    tw_aesctr_init(&ctx, key.data(), 128, iv.data());
    tw_aesctr_xor(&ctx, ks.data(), ks.size());
    EXPECT_EQ(hex(ks.data(), 16), hex(aes_block(key, iv))) << c.iv;
    EXPECT_EQ(hex(ks.data() + 16, 16), hex(aes_block(key, next))) << c.iv;
    bytes after = next;
    for (int i = 15; i >= 0 && ++after[i] == 0; i--) {
    }
    EXPECT_EQ(hex(ks.data() + 32, 16), hex(aes_block(key, after))) << c.iv;
  }
  // Locally generated with an independent AES-CTR: keystream across the wrap
  // from ff..ff (AES-128) and from ff..fe (AES-256, 40 bytes, so the third
  // block is partial).
  struct {
    const char *key, *iv, *ks;
  } wrap[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "ffffffffffffffffffffffffffffffff",
       "8af2860142f786f409307c1a3f7eaaac7df76b0c1ab899b33e42f047b91b546f"
       "57127d4034b1bebfaef466b9c7726fc6"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "fffffffffffffffffffffffffffffffe",
       "4f9db742155ac502c2ae28023b3336e43b3c2921c85a24de9ac606ce6d1d60cce568f68194cf76d6"},
  };
  for (const auto &w : wrap) {
    bytes k = unhex(w.key), iv = unhex(w.iv), want = unhex(w.ks);
    bytes ks(want.size(), 0);
    tw_aesctr_ctx ctx;
    tw_aesctr_init(&ctx, k.data(), (int)k.size() * 8, iv.data());
    tw_aesctr_xor(&ctx, ks.data(), 7);
    tw_aesctr_xor(&ctx, ks.data() + 7, ks.size() - 7);
    EXPECT_EQ(hex(ks), hex(want)) << w.iv;
  }
}

// Long runs go through the wide (several blocks at once) loops of the
// accelerated paths: the keystream must still be AES of each successive
// counter, with carries falling inside a group and runs split at odd points.
TEST_P(AesCtr, LongRunsAreTheBlockCipherOfEachCounter) {
  struct {
    const char *key, *iv;
    size_t len, split;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", 16 * 8, 0},
      {"2b7e151628aed2a6abf7158809cf4f3c", "0000000000000000fffffffffffffffb", 16 * 19 + 5, 37},
      {"2b7e151628aed2a6abf7158809cf4f3c", "fffffffffffffffffffffffffffffffd", 16 * 17, 128},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "00000000000000000000000000fffff9",
       16 * 24 + 1, 16 * 9},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 16 * 33 + 15, 16 * 8 + 3},
  };
  for (const auto &c : cases) {
    const bytes key = unhex(c.key);
    bytes ctr = unhex(c.iv);
    bytes ks(c.len, 0);
    tw_aesctr_ctx ctx;
    tw_aesctr_init(&ctx, key.data(), (int)key.size() * 8, ctr.data());
    tw_aesctr_xor(&ctx, ks.data(), c.split);
    tw_aesctr_xor(&ctx, ks.data() + c.split, ks.size() - c.split);
    for (size_t off = 0; off < c.len; off += 16) {
      const size_t n = c.len - off < 16 ? c.len - off : 16;
      EXPECT_EQ(hex(ks.data() + off, n), hex(aes_block(key, ctr).data(), n))
          << c.iv << " block " << off / 16;
      for (int i = 15; i >= 0 && ++ctr[i] == 0; i--) {
      }
    }
  }
}

// --- GCM ----------------------------------------------------------------------

struct gcm_case {
  // The ciphertext is as long as the message, and the tag is kept apart from it. The cases are
  // filled in by position, so the order of these fields must stay as it is.
  bytes key, iv, aad, msg, ct, tag;
};

TEST_P(AesGcm, SubmissionTestCases) {
  // McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 1-4.
  bytes k0(16, 0), iv0(12, 0);
  bytes k = unhex("feffe9928665731c6d6a8f9467308308");
  bytes iv = unhex("cafebabefacedbaddecaf888");
  bytes p = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  bytes c = unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
      "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
  gcm_case cases[] = {
      {k0, iv0, {}, {}, {}, unhex("58e2fccefa7e3061367f1d57a4e7455a")},
      {k0, iv0, {}, bytes(16, 0), unhex("0388dace60b6a392f328c2b971b2fe78"),
       unhex("ab6e47d42cec13bdf53a67b21257bddf")},
      {k, iv, {}, p, c, unhex("4d5c2af327cd64a62cf35abd2ba6fab4")},
      {k, iv, unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), bytes(p.begin(), p.end() - 4),
       bytes(c.begin(), c.end() - 4), unhex("5bc94fbc3221a5db94fae95ae7121a47")},
  };
  int n = 1;
  for (const auto &t : cases) {
    tw_gcm_ctx ctx;
    tw_gcm_init(&ctx, t.key.data(), 128, t.iv.data());
    bytes d = t.msg;
    uint8_t tag[16];
    tw_gcm_seal(&ctx, t.aad.data(), t.aad.size(), d.data(), d.size(), tag);
    EXPECT_EQ(hex(d), hex(t.ct)) << "test case " << n;
    EXPECT_EQ(hex(tag, 16), hex(t.tag)) << "test case " << n;
    n++;
  }
  // Empty data and additional data: the tag is AES(K, iv || 00000001).
  bytes j0 = iv;
  j0.insert(j0.end(), {0, 0, 0, 1});
  tw_gcm_ctx ctx;
  tw_gcm_init(&ctx, k.data(), 128, iv.data());
  uint8_t tag[16];
  tw_gcm_seal(&ctx, nullptr, 0, nullptr, 0, tag);
  EXPECT_EQ(hex(tag, 16), hex(aes_block(k, j0)));
}

TEST_P(AesGcm, Wycheproof) {
  TW_NEED_VECTORS();
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/aes_gcm_test.json"), doc));
  int valid = 0, invalid = 0, skipped = 0;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    long long ivbits = tw_vectors::integer(g, "ivSize"), tagbits = tw_vectors::integer(g, "tagSize");
    long long keybits = tw_vectors::integer(g, "keySize");
    const auto &tests = tw_json::member(g, "tests")->GetArray();
    // The API takes 96-bit nonces and 16-byte tags only.
    if (ivbits != 96 || tagbits != 128 ||
        (keybits != 128 && keybits != 192 && keybits != 256)) {
      skipped += (int)tests.Size();
      continue;
    }
    for (const auto &t : tests) {
      bool ok[6];
      gcm_case v{tw_vectors::hexmember(t, "key", &ok[0]), tw_vectors::hexmember(t, "iv", &ok[1]),
                 tw_vectors::hexmember(t, "aad", &ok[2]), tw_vectors::hexmember(t, "msg", &ok[3]),
                 tw_vectors::hexmember(t, "ct", &ok[4]), tw_vectors::hexmember(t, "tag", &ok[5])};
      long long id = tw_vectors::integer(t, "tcId");
      for (bool o : ok) ASSERT_TRUE(o) << "tcId " << id;
      ASSERT_EQ(v.iv.size(), 12u);
      std::string result = tw_vectors::str(t, "result");
      tw_gcm_ctx ctx;
      tw_gcm_init(&ctx, v.key.data(), (int)keybits, v.iv.data());
      if (result == "valid") {
        bytes d = v.msg;
        uint8_t tag[16];
        tw_gcm_seal(&ctx, v.aad.data(), v.aad.size(), d.data(), d.size(), tag);
        EXPECT_EQ(hex(d) + hex(tag, 16), hex(v.ct) + hex(v.tag)) << "tcId " << id;
        tw_gcm_init(&ctx, v.key.data(), (int)keybits, v.iv.data());
        d = v.ct;
        ASSERT_EQ(v.tag.size(), 16u);
        EXPECT_EQ(tw_gcm_open(&ctx, v.aad.data(), v.aad.size(), d.data(), d.size(), v.tag.data()), 0)
            << "tcId " << id;
        EXPECT_EQ(hex(d), hex(v.msg)) << "tcId " << id;
        valid++;
      } else {
        ASSERT_EQ(result, "invalid");
        bytes d = v.ct;
        uint8_t tag[16] = {0};
        memcpy(tag, v.tag.data(), v.tag.size() < 16 ? v.tag.size() : 16);
        tw_gcm_ctx before = ctx;
        EXPECT_EQ(tw_gcm_open(&ctx, v.aad.data(), v.aad.size(), d.data(), d.size(), tag), -1)
            << "tcId " << id;
        EXPECT_EQ(hex(d), hex(v.ct)) << "tcId " << id << ": plaintext released";
        EXPECT_EQ(memcmp(&before, &ctx, sizeof ctx), 0) << "tcId " << id;
        invalid++;
      }
    }
  }
  EXPECT_EQ(valid + invalid + skipped, 316);
  printf("AES-GCM Wycheproof: %d valid, %d invalid refused, %d skipped (nonce not 96 bits)\n", valid,
         invalid, skipped);
}

// The nonce advances by one after each seal and each successful open, and
// not at all after a failed open; the fixed field never changes.
TEST_P(AesGcm, InvocationCounter) {
  bytes key = unhex("feffe9928665731c6d6a8f9467308308");
  struct {
    const char *iv, *next;
  } cases[] = {
      {"cafebabe00000000000000ff", "cafebabe0000000000000100"},
      {"cafebabeffffffffffffffff", "cafebabe0000000000000000"},
      {"00000001fffffffffffffffe", "00000001ffffffffffffffff"},
  };
  for (const auto &c : cases) {
    bytes iv = unhex(c.iv), next = unhex(c.next);
    const uint8_t aad[4] = {0, 0, 0, 20};
    const uint8_t msg[20] = {1, 2, 3};
    // The second packet sealed from iv is the first packet sealed from next.
    tw_gcm_ctx a, b;
    tw_gcm_init(&a, key.data(), 128, iv.data());
    tw_gcm_init(&b, key.data(), 128, next.data());
    uint8_t d1[20], d2[20], t1[16], t2[16];
    memcpy(d1, msg, 20);
    tw_gcm_seal(&a, aad, 4, d1, sizeof d1, t1);
    EXPECT_EQ(hex(a.iv, 12), c.next) << c.iv;
    memcpy(d1, msg, 20);
    tw_gcm_seal(&a, aad, 4, d1, sizeof d1, t1);
    memcpy(d2, msg, 20);
    tw_gcm_seal(&b, aad, 4, d2, sizeof d2, t2);
    EXPECT_EQ(hex(d1, 20) + hex(t1, 16), hex(d2, 20) + hex(t2, 16)) << c.iv;
    EXPECT_EQ(hex(a.iv, 12), hex(b.iv, 12)) << c.iv;
  }

  // A failed open leaves the nonce: the same packet with its right tag opens.
  bytes iv = unhex("cafebabefacedbaddecaf888");
  tw_gcm_ctx s, r;
  tw_gcm_init(&s, key.data(), 128, iv.data());
  tw_gcm_init(&r, key.data(), 128, iv.data());
  for (int pkt = 0; pkt < 3; pkt++) {
    uint8_t d[37];
    for (int i = 0; i < 37; i++) d[i] = (uint8_t)(i + pkt);
    uint8_t aad[4] = {0, 0, 0, 37}, tag[16];
    tw_gcm_seal(&s, aad, 4, d, sizeof d, tag);
    uint8_t bad[16];
    memcpy(bad, tag, 16);
    bad[15] ^= 1;
    uint8_t copy[37];
    memcpy(copy, d, 37);
    EXPECT_EQ(tw_gcm_open(&r, aad, 4, d, sizeof d, bad), -1);
    EXPECT_EQ(memcmp(copy, d, 37), 0);
    aad[3] ^= 1;
    EXPECT_EQ(tw_gcm_open(&r, aad, 4, d, sizeof d, tag), -1) << "length field is authenticated";
    aad[3] ^= 1;
    d[36] ^= 0x80;
    EXPECT_EQ(tw_gcm_open(&r, aad, 4, d, sizeof d, tag), -1);
    d[36] ^= 0x80;
    ASSERT_EQ(tw_gcm_open(&r, aad, 4, d, sizeof d, tag), 0) << "packet " << pkt;
    for (int i = 0; i < 37; i++) ASSERT_EQ(d[i], (uint8_t)(i + pkt));
  }
}

// Lengths that are not a multiple of 16, in data and additional data, round-trip
// and are padded inside GHASH only (a trailing zero byte changes the tag).
TEST_P(AesGcm, PartialBlocks) {
  bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  bytes iv = unhex("000000000000000000000001");
  for (size_t n : {1u, 15u, 16u, 17u, 31u, 33u, 100u}) {
    bytes msg(n), aad(n % 7 + 3);
    for (size_t i = 0; i < n; i++) msg[i] = (uint8_t)(i * 13);
    tw_gcm_ctx a;
    tw_gcm_init(&a, key.data(), 256, iv.data());
    bytes d = msg;
    uint8_t tag[16];
    tw_gcm_seal(&a, aad.data(), aad.size(), d.data(), n, tag);
    bytes d0 = msg;
    d0.push_back(0);
    tw_gcm_ctx b;
    tw_gcm_init(&b, key.data(), 256, iv.data());
    uint8_t tag0[16];
    tw_gcm_seal(&b, aad.data(), aad.size(), d0.data(), n + 1, tag0);
    EXPECT_EQ(memcmp(d.data(), d0.data(), n), 0) << n;
    EXPECT_NE(hex(tag, 16), hex(tag0, 16)) << n;
    tw_gcm_init(&b, key.data(), 256, iv.data());
    ASSERT_EQ(tw_gcm_open(&b, aad.data(), aad.size(), d.data(), n, tag), 0) << n;
    EXPECT_EQ(hex(d), hex(msg)) << n;
  }
}

}  // namespace
