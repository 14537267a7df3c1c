// bcrypt_pbkdf against the published vectors, its argument checks and its
// interleaved output layout.
#include <gtest/gtest.h>

#include "keys_util.h"
#include "base/tw_json.h"

namespace {

using namespace keys_test;

TEST(BcryptPbkdf, PublishedVectors) {
  TW_NEED_VECTORS();
  std::string text = shared_file("bcrypt_pbkdf_test.json");
  tw_json::Document doc;
  ASSERT_TRUE(tw_json::parse(text.c_str(), doc, true));
  const auto &tests = doc["tests"];
  ASSERT_TRUE(tests.IsArray());
  ASSERT_EQ(tests.Size(), 12u);
  for (const auto &t : tests.GetArray()) {
    bytes pass = from_hex(t["password_hex"].GetString());
    bytes salt = from_hex(t["salt_hex"].GetString());
    bytes want = from_hex(t["expected_hex"].GetString());
    ASSERT_EQ(pass.size(), t["password_len"].GetUint64());
    ASSERT_EQ(salt.size(), t["salt_len"].GetUint64());
    bytes got(t["key_len"].GetUint64());
    ASSERT_EQ(bcrypt_pbkdf(reinterpret_cast<const char *>(pass.data()), pass.size(), salt.data(), salt.size(),
                           got.data(), got.size(), static_cast<uint32_t>(t["rounds"].GetUint64())),
              0);
    EXPECT_EQ(got, want) << "tcId " << t["tcId"].GetInt64() << ": " << t["comment"].GetString();
  }
}

TEST(BcryptPbkdf, RefusesBadArguments) {
  uint8_t key[1025];
  const uint8_t salt[] = {1, 2, 3};
  struct {
    const char *pass;
    size_t passlen;
    const uint8_t *salt;
    size_t saltlen;
    uint8_t *key;
    size_t keylen;
    uint32_t rounds;
    int want;
  } cases[] = {
      {"pw", 2, salt, 3, key, 1024, 1, 0},  {"pw", 2, salt, 3, key, 1025, 1, -1},
      {"pw", 2, salt, 3, key, 0, 1, -1},    {"pw", 2, salt, 3, key, 16, 0, -1},
      {"pw", 0, salt, 3, key, 16, 1, -1},   {"pw", 2, salt, 0, key, 16, 1, -1},
      {nullptr, 2, salt, 3, key, 16, 1, -1}, {"pw", 2, nullptr, 3, key, 16, 1, -1},
      {"pw", 2, salt, 3, nullptr, 16, 1, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bcrypt_pbkdf(c.pass, c.passlen, c.salt, c.saltlen, c.key, c.keylen, c.rounds), c.want)
        << c.keylen << " " << c.rounds;
}

TEST(BcryptPbkdf, OutputIsInterleavedAndBounded) {
  const uint8_t salt[] = {'s', 'a', 'l', 't'};
  // 64 bytes: stride 2, block 1 fills the even positions and block 2 the odd.
  uint8_t k64[64], k48[48], k32[32];
  ASSERT_EQ(bcrypt_pbkdf("password", 8, salt, 4, k64, 64, 2), 0);
  ASSERT_EQ(bcrypt_pbkdf("password", 8, salt, 4, k48, 48, 2), 0);
  ASSERT_EQ(bcrypt_pbkdf("password", 8, salt, 4, k32, 32, 2), 0);
  // 48 bytes use the same stride, so they are the first 48 bytes of the 64.
  EXPECT_EQ(bytes(k48, k48 + 48), bytes(k64, k64 + 48));
  // 32 bytes are block 1 alone, not interleaved.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(k32[i], k64[2 * i]) << i;

  // An 88-byte request writes no byte past offset 87.
  uint8_t big[100];
  std::memset(big, 0xa5, sizeof big);
  ASSERT_EQ(bcrypt_pbkdf("password", 8, salt, 4, big, 88, 4), 0);
  for (int i = 88; i < 100; ++i) EXPECT_EQ(big[i], 0xa5) << i;
}

}  // namespace
