// The strict DER reader: what DER allows is read, every other encoding of
// the same value and every length past the end is refused, and the error
// sticks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/der.h"
#include "tw_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads one INTEGER the way a key parser does; "" when refused.
std::string read_uint(const bytes &in) {
  der_reader r;
  der_init(&r, in.data(), in.size());
  size_t n = 0;
  const uint8_t *p = der_uint(&r, &n);
  if (!p || !der_done(&r)) return "refused";
  return tw_vectors::hex(p, n);
}

TEST(Der, Integers) {
  struct {
    const char *what;
    bytes in;
    const char *want;
  } cases[] = {
      {"zero", {0x02, 0x01, 0x00}, "00"},
      {"small", {0x02, 0x01, 0x7f}, "7f"},
      {"top bit set needs the sign byte", {0x02, 0x02, 0x00, 0x80}, "80"},
      {"redundant leading zero", {0x02, 0x02, 0x00, 0x7f}, "refused"},
      {"negative", {0x02, 0x01, 0x80}, "refused"},
      {"empty", {0x02, 0x00}, "refused"},
      {"wrong tag", {0x04, 0x01, 0x01}, "refused"},
      {"length past the end", {0x02, 0x02, 0x01}, "refused"},
      {"trailing byte", {0x02, 0x01, 0x01, 0x00}, "refused"},
      {"indefinite length", {0x02, 0x80, 0x01, 0x00, 0x00}, "refused"},
      {"long form for a short length", {0x02, 0x81, 0x01, 0x05}, "refused"},
      {"long form with a leading zero", {0x02, 0x82, 0x00, 0x01, 0x05}, "refused"},
      {"high tag number", {0x1f, 0x02, 0x01, 0x05}, "refused"},
      {"header only", {0x02}, "refused"},
      {"nothing", {}, "refused"},
  };
  for (const auto &c : cases) EXPECT_EQ(read_uint(c.in), c.want) << c.what;

  // A long-form length of 128 and up is read.
  bytes big{0x02, 0x81, 0x81, 0x00};
  for (int i = 0; i < 128; i++) big.push_back(0xff);
  EXPECT_EQ(read_uint(big).size(), 256u);
  // A length larger than anything a key file holds is refused before use.
  EXPECT_EQ(read_uint({0x02, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x01}), "refused");

  uint32_t v = 1;
  der_reader r;
  const bytes five{0x02, 0x05, 0x00, 0xff, 0xff, 0xff, 0xff};
  der_init(&r, five.data(), five.size());
  EXPECT_TRUE(der_uint32(&r, &v));
  EXPECT_EQ(v, 0xffffffffu);
  const bytes six{0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
  der_init(&r, six.data(), six.size());
  EXPECT_FALSE(der_uint32(&r, &v));
}

// A structure of the shape key files use: SEQUENCE { INTEGER, SEQUENCE {
// OID, NULL }, OCTET STRING, [0] optional }.
TEST(Der, NestedValuesAndStickyError) {
  const uint8_t rsa_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  bytes in{0x30, 0x1a, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09};
  in.insert(in.end(), rsa_oid, rsa_oid + 9);
  in.insert(in.end(), {0x05, 0x00, 0x04, 0x02, 0xaa, 0xbb, 0xa0, 0x02, 0x05, 0x00});
  der_reader r, s, alg, opt;
  der_init(&r, in.data(), in.size());
  ASSERT_TRUE(der_enter(&r, DER_SEQUENCE, &s));
  uint32_t ver = 9;
  EXPECT_TRUE(der_uint32(&s, &ver));
  EXPECT_EQ(ver, 0u);
  ASSERT_TRUE(der_enter(&s, DER_SEQUENCE, &alg));
  bool match = false;
  EXPECT_TRUE(der_oid_is(&alg, rsa_oid, sizeof rsa_oid, &match));
  EXPECT_TRUE(match);
  EXPECT_TRUE(der_null(&alg));
  EXPECT_TRUE(der_done(&alg));
  size_t n = 0;
  const uint8_t *os = der_take(&s, DER_OCTET_STRING, &n);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(der_enter_optional(&s, der_context(1), &opt));  // absent: nothing read
  EXPECT_TRUE(der_enter_optional(&s, der_context(0), &opt));
  EXPECT_TRUE(der_null(&opt));
  EXPECT_TRUE(der_done(&s));
  EXPECT_TRUE(der_done(&r));

  char text[64];
  der_oid_text(rsa_oid, sizeof rsa_oid, text, sizeof text);
  EXPECT_STREQ(text, "1.2.840.113549.1.1.1");
  const uint8_t ed[] = {0x2b, 0x65, 0x70};
  der_oid_text(ed, sizeof ed, text, sizeof text);
  EXPECT_STREQ(text, "1.3.101.112");
  const uint8_t bad[] = {0x2b, 0x80, 0x01};  // an arc with a leading 0x80
  der_oid_text(bad, sizeof bad, text, sizeof text);
  EXPECT_STREQ(text, "?");

  // After a failed read every later read fails, and nothing reads past it.
  der_init(&r, in.data(), in.size());
  EXPECT_EQ(der_take(&r, DER_INTEGER, &n), nullptr);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(der_peek(&r), -1);
  EXPECT_FALSE(der_enter(&r, DER_SEQUENCE, &s));
  EXPECT_TRUE(s.err);
  EXPECT_FALSE(der_done(&r));

  // A primitive tag cannot be entered; an unterminated OID arc is refused.
  const bytes prim{0x04, 0x00};
  der_init(&r, prim.data(), prim.size());
  EXPECT_FALSE(der_enter(&r, DER_OCTET_STRING, &s));
  const bytes oid_open{0x06, 0x02, 0x2a, 0x86};
  der_init(&r, oid_open.data(), oid_open.size());
  EXPECT_EQ(der_oid(&r, &n), nullptr);
}

// Every prefix of a valid nested value is refused at some read: no length is
// trusted past the bytes that are there.
TEST(Der, EveryTruncationIsRefused) {
  const bytes in{0x30, 0x0b, 0x02, 0x01, 0x05, 0x30, 0x06, 0x04, 0x04, 0x01, 0x02, 0x03, 0x04};
  for (size_t len = 0; len < in.size(); len++) {
    der_reader r, s, t;
    der_init(&r, in.data(), len);
    der_enter(&r, DER_SEQUENCE, &s);
    uint32_t v = 0;
    der_uint32(&s, &v);
    der_enter(&s, DER_SEQUENCE, &t);
    size_t n = 0;
    der_take(&t, DER_OCTET_STRING, &n);
    EXPECT_FALSE(der_done(&t) && der_done(&s) && der_done(&r)) << "prefix " << len;
  }
}

}  // namespace
