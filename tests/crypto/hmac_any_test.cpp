// The packet MACs' HMAC over a chosen hash: the published answers of each
// hash (NIST CAVP, Wycheproof), the block-size edge of the key for SHA-512,
// and that a message fed in pieces gives the tag of the whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mac_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;

template <int H>
std::string hmac_hex(const bytes &key, const bytes &msg) {
  tw_hmac_ctx c;
  tw_hmac_init(&c, H, key.data(), key.size());
  tw_hmac_update(&c, msg.data(), msg.size());
  uint8_t out[64];
  tw_hmac_final(&c, out);
  return tw_vectors::hex(bytes(out, out + tw_hmac_len(H)));
}

struct hash_case {
  const char *name;
  int hash;
  size_t len;
  const char *cavp_section;
  const char *wycheproof;
  long long tag_bits;
  mac_vectors::mac_hex_fn fn;
};

const hash_case kHashes[] = {
    {"sha1", TW_HMAC_SHA1, 20, "L=20", "hmac_sha1_test.json", 160, hmac_hex<TW_HMAC_SHA1>},
    {"sha256", TW_HMAC_SHA256, 32, "L=32", "hmac_sha256_test.json", 256, hmac_hex<TW_HMAC_SHA256>},
    {"sha512", TW_HMAC_SHA512, 64, "L=64", "hmac_sha512_test.json", 512, hmac_hex<TW_HMAC_SHA512>},
};

class HmacAny : public ::testing::TestWithParam<hash_case> {};

TEST_P(HmacAny, PublishedAnswers) {
  TW_NEED_VECTORS();
  const hash_case &h = GetParam();
  EXPECT_EQ(tw_hmac_len(h.hash), h.len);
  int checked = 0, valid = 0, invalid = 0;
  mac_vectors::check_cavp_hmac(h.cavp_section, h.fn, &checked);
  mac_vectors::check_wycheproof_mac(h.wycheproof, h.tag_bits, h.fn, &valid, &invalid);
  EXPECT_GT(checked, 0);
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// The packet layer feeds the sequence number and the packet separately:
// any split of the message gives the tag of the whole.
TEST_P(HmacAny, PiecesGiveTheWholeTag) {
  const hash_case &h = GetParam();
  bytes key(h.len), msg(300);
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i * 5 + 1);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i * 31 + 7);
  const std::string whole = h.fn(key, msg);
  for (size_t cut : {size_t(0), size_t(1), size_t(4), size_t(63), size_t(64), size_t(129), msg.size()}) {
    tw_hmac_ctx c;
    tw_hmac_init(&c, h.hash, key.data(), key.size());
    tw_hmac_update(&c, msg.data(), cut);
    tw_hmac_update(&c, msg.data() + cut, msg.size() - cut);
    uint8_t out[64];
    tw_hmac_final(&c, out);
    EXPECT_EQ(tw_vectors::hex(bytes(out, out + h.len)), whole) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(All, HmacAny, ::testing::ValuesIn(kHashes),
                         [](const ::testing::TestParamInfo<hash_case> &i) { return std::string(i.param.name); });

// SHA-512's block is 128 bytes: a key of 128 bytes is padded, one of 129 or
// more is hashed first (RFC 4231 test case 6 for 131 bytes).
TEST(HmacSha512, KeyAtTheBlockEdge) {
  auto seq = [](size_t n) {
    bytes k(n);
    for (size_t i = 0; i < n; i++) k[i] = uint8_t(i);
    return k;
  };
  auto txt = [](const char *s) { return bytes(s, s + std::strlen(s)); };
  struct {
    bytes key, msg;
    const char *want;
  } cases[] = {
      {seq(128), txt("block-long key"),
       "535adb7cadd24ebcf312f5754ca236604454ed4b525fdfcc65b3772f202d4a1460368152b3de9fe915c3d99ba2bfe53714af4275a27f24ce40b99ad3204db550"},
      {seq(129), txt("block-long key"),
       "e6bd3ea15ef1aa3ca8a937f8dc61df3b5dcee62d70c1700e157e41047e1a6f918ce89245b5f81e871ea7d64881aa55d4d0ec86be43cc74908e3736ca1e47de81"},
      {bytes(131, 0xaa), txt("Test Using Larger Than Block-Size Key - Hash Key First"),
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto &c : cases) EXPECT_EQ(hmac_hex<TW_HMAC_SHA512>(c.key, c.msg), c.want) << c.key.size();
}

}  // namespace
