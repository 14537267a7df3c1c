// What encrypted key files need: MD5 and the PEM key derivation, the AES
// inverse cipher with CBC and PKCS#7 padding, and PBKDF2 over HMAC-SHA-1 and
// HMAC-SHA-256, against RFC and FIPS answers, OpenSSL's derivation and the
// Wycheproof files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_pbe.h"
#include "crypto_paths.h"
#include "tw_vectors.h"

namespace {

TW_CRYPTO_PATHS(AesCbc);

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;
using tw_vectors::unhex;

std::string md5_hex(const std::string &m, size_t split) {
  tw_md5_ctx c;
  tw_md5_init(&c);
  tw_md5_update(&c, m.data(), split);
  tw_md5_update(&c, m.data() + split, m.size() - split);
  uint8_t d[16];
  tw_md5_final(&c, d);
  return hex(d, 16);
}

// RFC 1321 appendix A.5, each message absorbed whole and split at every byte.
TEST(Md5, Rfc1321Suite) {
  struct {
    std::string msg, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases)
    for (size_t split = 0; split <= c.msg.size(); split++)
      EXPECT_EQ(md5_hex(c.msg, split), c.want) << '"' << c.msg << "\" split at " << split;
}

// OpenSSL's `enc -md md5 -P` prints key and IV of its EVP_BytesToKey; the
// same derivation gives a PEM file's key (and here also its IV bytes, to
// cover a third MD5 block).
TEST(Md5, PemBytesToKeyMatchesOpenssl) {
  struct {
    const char *pass, *salt, *want;
  } cases[] = {
      {"tidewell", "0102030405060708",
       "7018f9bbe47521a803087a34ea6262ac0d956a6e90fee4d390638de7acaee69c"
       "a880e8df8f097fdded7dae3be203c6c8"},
      {"", "a1b2c3d4e5f60718", "b58793a4f1b2d8152f70c59b76a728c74f7ff45d7a28e0b32711f2a6cc968d6f"},
  };
  for (const auto &c : cases) {
    bytes salt = unhex(c.salt), want = unhex(c.want);
    bytes key(want.size());
    ASSERT_EQ(tw_pem_bytes_to_key(c.pass, strlen(c.pass), salt.data(), key.data(), key.size()), 0);
    EXPECT_EQ(hex(key), c.want) << c.pass;
  }
  uint8_t k[65];
  EXPECT_EQ(tw_pem_bytes_to_key("x", 1, unhex("0000000000000000").data(), k, 65), -1);
  EXPECT_EQ(tw_pem_bytes_to_key("x", 1, nullptr, k, 16), -1);
}

// FIPS-197 appendix C: the inverse cipher gives the plaintext back.
TEST_P(AesCbc, InverseCipherFips197) {
  bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct {
    int bits;
    const char *ct;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto &c : cases) {
    tw_aes_ctx a;
    tw_aes_setkey(&a, key.data(), c.bits);
    bytes d = unhex(c.ct);
    tw_aes_decrypt(&a, d.data(), d.data());
    EXPECT_EQ(hex(d), "00112233445566778899aabbccddeeff") << c.bits;
  }
}

// Decrypting a whole message equals decrypting it in two calls chained by
// the last ciphertext block; and bad arguments change nothing.
TEST_P(AesCbc, ArgumentsAndLengths) {
  bytes key(32, 7), iv(16, 9), d(48, 0x5a);
  bytes before = d;
  EXPECT_EQ(tw_aescbc_decrypt(key.data(), 256, iv.data(), d.data(), 47), -1);
  EXPECT_EQ(tw_aescbc_decrypt(key.data(), 512, iv.data(), d.data(), 48), -1);
  EXPECT_EQ(d, before);
  EXPECT_EQ(tw_aescbc_decrypt(key.data(), 256, iv.data(), nullptr, 0), 0);
  bytes whole = d;
  ASSERT_EQ(tw_aescbc_decrypt(key.data(), 256, iv.data(), whole.data(), 48), 0);
  bytes parts = d;
  ASSERT_EQ(tw_aescbc_decrypt(key.data(), 256, iv.data(), parts.data(), 16), 0);
  ASSERT_EQ(tw_aescbc_decrypt(key.data(), 256, d.data(), parts.data() + 16, 32), 0);
  EXPECT_EQ(hex(parts), hex(whole));
}

TEST(Pkcs7, Unpad) {
  struct {
    const char *name;
    bytes last;  // last block
    int want;    // unpadded bytes of the block, or -1
  } cases[] = {
      {"one byte", bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}, 15},
      {"whole block", bytes(16, 16), 0},
      {"five", bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5}, 11},
      {"zero", bytes(16, 0), -1},
      {"seventeen", bytes(16, 17), -1},
      {"one wrong byte", bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 5, 5, 5}, -1},
      {"first of sixteen wrong", bytes{15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, -1},
  };
  for (const auto &c : cases) {
    bytes d(16, 0xee);
    d.insert(d.end(), c.last.begin(), c.last.end());
    size_t n = 99;
    int r = tw_pkcs7_unpad(d.data(), d.size(), &n);
    if (c.want < 0) {
      EXPECT_EQ(r, -1) << c.name;
      EXPECT_EQ(n, 0u) << c.name;
    } else {
      EXPECT_EQ(r, 0) << c.name;
      EXPECT_EQ(n, 16u + (size_t)c.want) << c.name;
    }
  }
  size_t n = 0;
  uint8_t b[16] = {0};
  EXPECT_EQ(tw_pkcs7_unpad(b, 0, &n), -1);
  EXPECT_EQ(tw_pkcs7_unpad(b, 15, &n), -1);
}

// Wycheproof: every valid case decrypts and unpads to its message; every
// invalid one (bad padding) is refused by the padding check or the length.
TEST_P(AesCbc, WycheproofPkcs5) {
  TW_NEED_VECTORS();
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/aes_cbc_pkcs5_test.json"), doc));
  int valid = 0, invalid = 0;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    int keybits = (int)tw_vectors::integer(g, "keySize");
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool ok[4];
      bytes key = tw_vectors::hexmember(t, "key", &ok[0]), iv = tw_vectors::hexmember(t, "iv", &ok[1]);
      bytes msg = tw_vectors::hexmember(t, "msg", &ok[2]), ct = tw_vectors::hexmember(t, "ct", &ok[3]);
      long long id = tw_vectors::integer(t, "tcId");
      for (bool o : ok) ASSERT_TRUE(o) << "tcId " << id;
      bytes d = ct;
      size_t n = 0;
      int r = tw_aescbc_decrypt(key.data(), keybits, iv.data(), d.data(), d.size());
      if (r == 0) r = tw_pkcs7_unpad(d.data(), d.size(), &n);
      if (tw_vectors::str(t, "result") == "valid") {
        ASSERT_EQ(r, 0) << "tcId " << id;
        EXPECT_EQ(hex(d.data(), n), hex(msg)) << "tcId " << id;
        valid++;
      } else {
        EXPECT_EQ(r, -1) << "tcId " << id;
        invalid++;
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  printf("AES-CBC Wycheproof: %d valid, %d invalid refused\n", valid, invalid);
}

// RFC 6070 (PBKDF2-HMAC-SHA-1); the 16777216-round case is left out for time.
TEST(Pbkdf2, Rfc6070Sha1) {
  struct {
    std::string pass, salt;
    uint32_t iter;
    const char *want;
  } cases[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto &c : cases) {
    bytes out(strlen(c.want) / 2);
    ASSERT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA1, c.pass.data(), c.pass.size(), c.salt.data(), c.salt.size(),
                        c.iter, out.data(), out.size()),
              0);
    EXPECT_EQ(hex(out), c.want) << c.pass << " " << c.iter;
  }
}

TEST(Pbkdf2, WycheproofSha256) {
  TW_NEED_VECTORS();
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/pbkdf2_hmacsha256_test.json"), doc));
  int valid = 0;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool ok[3];
      bytes pass = tw_vectors::hexmember(t, "password", &ok[0]);
      bytes salt = tw_vectors::hexmember(t, "salt", &ok[1]);
      bytes dk = tw_vectors::hexmember(t, "dk", &ok[2]);
      long long id = tw_vectors::integer(t, "tcId");
      for (bool o : ok) ASSERT_TRUE(o) << "tcId " << id;
      long long iter = tw_vectors::integer(t, "iterationCount"), dklen = tw_vectors::integer(t, "dkLen");
      ASSERT_EQ(tw_vectors::str(t, "result"), "valid") << "tcId " << id;
      bytes out((size_t)dklen);
      ASSERT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA256, pass.data(), pass.size(), salt.data(), salt.size(),
                          (uint32_t)iter, out.data(), out.size()),
                0)
          << "tcId " << id;
      EXPECT_EQ(hex(out), hex(dk)) << "tcId " << id;
      valid++;
    }
  }
  EXPECT_GT(valid, 0);
}

TEST(Pbkdf2, RefusesBadArguments) {
  uint8_t out[32];
  EXPECT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA256, "p", 1, "s", 1, 0, out, 32), -1);
  EXPECT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA256, "p", 1, "s", 1, 1, out, 0), -1);
  EXPECT_EQ(tw_pbkdf2(5, "p", 1, "s", 1, 1, out, 32), -1);
  EXPECT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA1, nullptr, 3, "s", 1, 1, out, 32), -1);
  // An empty password is allowed (its key block is all zeros).
  EXPECT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA1, nullptr, 0, "s", 1, 1, out, 32), 0);
}

}  // namespace
