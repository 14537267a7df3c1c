// SHA-1 and HMAC-SHA-1 (the hashed known_hosts names) against published
// answers: the FIPS 180 examples, the RFC 2202 cases, the NIST CAVP HMAC
// file's [L=20] section and Wycheproof's HMAC-SHA-1 file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mac_vectors.h"
#include "tw_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;

bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }
bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

std::string sha1_hex(const bytes &m) {
  tw_sha1_ctx c;
  tw_sha1_init(&c);
  tw_sha1_update(&c, m.data(), m.size());
  uint8_t d[TW_SHA1_LEN];
  tw_sha1_final(&c, d);
  return hex(d, sizeof d);
}

std::string hmac_hex(const bytes &key, const bytes &msg) {
  uint8_t t[TW_SHA1_LEN];
  tw_hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), t);
  return hex(t, sizeof t);
}

// FIPS 180-2 appendix A (and the FIPS 180-4 example pages): one block, two
// blocks, and one million 'a'; the empty message from the same padding rule.
TEST(Sha1, FipsExamples) {
  struct {
    bytes msg;
    const char *want;
  } cases[] = {
      {text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {repeat('a', 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {bytes(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto &c : cases) EXPECT_EQ(sha1_hex(c.msg), c.want) << c.msg.size() << " bytes";
}

// The context holds its message in pieces of any size: the million 'a' fed
// in uneven pieces (empty ones included) gives the published answer, and so
// does every length around the padding boundaries fed a byte at a time.
TEST(Sha1, AnySplitGivesTheSameDigest) {
  const bytes million = repeat('a', 1000000);
  const size_t cuts[] = {0, 1, 63, 0, 64, 7, 65, 128, 3, 1000};
  tw_sha1_ctx c;
  tw_sha1_init(&c);
  size_t pos = 0;
  for (size_t i = 0; pos < million.size(); ++i) {
    size_t take = std::min(cuts[i % std::size(cuts)], million.size() - pos);
    tw_sha1_update(&c, million.data() + pos, take);
    pos += take;
  }
  tw_sha1_update(&c, nullptr, 0);
  uint8_t d[TW_SHA1_LEN];
  tw_sha1_final(&c, d);
  EXPECT_EQ(hex(d, sizeof d), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 128, 129}) {
    bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 1);
    tw_sha1_init(&c);
    for (uint8_t b : m) tw_sha1_update(&c, &b, 1);
    tw_sha1_final(&c, d);
    EXPECT_EQ(hex(d, sizeof d), sha1_hex(m)) << n << " bytes";
  }
}

// The final call leaves nothing of the message in the context.
TEST(Sha1, FinalWipesTheContext) {
  tw_sha1_ctx c;
  tw_sha1_init(&c);
  tw_sha1_update(&c, "secret host name", 16);
  uint8_t d[TW_SHA1_LEN];
  tw_sha1_final(&c, d);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&c);
  EXPECT_EQ(std::count(p, p + sizeof c, 0), static_cast<long>(sizeof c));
}

// RFC 2202 section 3: keys shorter than, equal to and longer than the block
// (the last hashed first), and data longer than a block.
TEST(HmacSha1, Rfc2202) {
  bytes key4;
  for (uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
  struct {
    bytes key, msg;
    const char *want;
  } cases[] = {
      {repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  int n = 0;
  for (const auto &c : cases) EXPECT_EQ(hmac_hex(c.key, c.msg), c.want) << "case " << ++n;
}

// NIST CAVP HMAC.rsp, section [L=20] (SHA-1): the first Tlen bytes of the
// tag, for keys of 10 to 100 bytes.
TEST(HmacSha1, CavpL20) {
  TW_NEED_VECTORS();
  int checked = 0;
  mac_vectors::check_cavp_hmac("L=20", hmac_hex, &checked);
  EXPECT_GT(checked, 0) << "no [L=20] records read";
}

// Wycheproof hmac_sha1_test.json: valid tags match, invalid ones (modified
// or truncated tags) never do.
TEST(HmacSha1, Wycheproof) {
  TW_NEED_VECTORS();
  int valid = 0, invalid = 0;
  mac_vectors::check_wycheproof_mac("hmac_sha1_test.json", 160, hmac_hex, &valid, &invalid);
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

}  // namespace
