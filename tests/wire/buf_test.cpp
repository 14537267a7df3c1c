// Wire buffers: SSH data type encodings, limits and sticky flags, name-lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/buf.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the len bytes in use, not the cap bytes allocated. An untouched buffer gives an empty
// vector.
bytes contents(const wbuf &b) { return bytes(b.p, b.p + b.len); }

// Frees the buffer on every way out of a test, including the early return of a failed ASSERT. A
// max of 0 selects WB_DEFAULT_MAX. Don't copy this struct: both copies would hold the same pointer
// and free it twice.
struct owned_wbuf {
  wbuf b;
  explicit owned_wbuf(size_t max = 0) { wb_init(&b, max); }
  ~owned_wbuf() { wb_free(&b); }
};

TEST(WbufEncoding, FixedSizeTypesAreBigEndian) {
  owned_wbuf w;
  wb_u8(&w.b, 0xab);
  // Any nonzero value is written as 1, so the 7 does not reach the wire.
  wb_bool(&w.b, 7);
  wb_bool(&w.b, 0);
  wb_u32(&w.b, 0x01020304);
  wb_u64(&w.b, 0x1122334455667788ull);
  wb_str(&w.b, "xyz", 3);
  // A null pointer is accepted with length 0 and still writes the four zero bytes of the length
  // prefix.
  wb_str(&w.b, nullptr, 0);
  wb_cstr(&w.b, "hi");
  EXPECT_EQ(contents(w.b), (bytes{0xab, 1, 0, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                  0, 0, 0, 3, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}));
  EXPECT_EQ(w.b.oom, 0);
}

// The input is an unsigned big-endian number. Leading zeros are stripped, then one zero byte is
// put back if the top bit is set, since the value would otherwise read as negative. So 0x80
// becomes length 2 with 00 80, and 00 ff 01 comes out unchanged. Zero is written as length 0 with
// no bytes.
TEST(WbufEncoding, MpintTable) {
  struct {
    bytes in, want;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0x00, 0x00}, {0, 0, 0, 0}},
      {{0x7f}, {0, 0, 0, 1, 0x7f}},
      {{0x80}, {0, 0, 0, 2, 0, 0x80}},
      {{0x00, 0x00, 0x01, 0x00}, {0, 0, 0, 2, 1, 0}},
      {{0x00, 0xff, 0x01}, {0, 0, 0, 3, 0, 0xff, 0x01}},
  };
  for (const auto &c : cases) {
    owned_wbuf w;
    wb_mpint(&w.b, c.in.data(), c.in.size());
    EXPECT_EQ(contents(w.b), c.want);
  }
}

TEST(WbufLimits, OverflowIsStickyUntilReset) {
  owned_wbuf w(10);
  wb_put(&w.b, "12345678", 8);
  EXPECT_EQ(w.b.oom, 0);
  wb_u32(&w.b, 1);  // 12 > 10
  EXPECT_EQ(w.b.oom, 1);
  // An item that does not fit is refused whole; none of its four bytes are written.
  EXPECT_EQ(w.b.len, 8u);
  wb_u8(&w.b, 1);  // would fit, but the flag is sticky
  EXPECT_EQ(w.b.len, 8u);
  EXPECT_EQ(wb_reserve(&w.b, 1), -1);
  wb_put(&w.b, "x", 0);  // n = 0 does nothing at all
  EXPECT_EQ(w.b.len, 8u);
  EXPECT_EQ(w.b.oom, 1);
  EXPECT_LE(w.b.cap, w.b.max);

  // Reset empties the buffer and clears the flag, so the same buffer can be used again under its
  // old limit.
  wb_reset(&w.b);
  EXPECT_EQ(w.b.oom, 0);
  wb_u8(&w.b, 9);
  EXPECT_EQ(contents(w.b), (bytes{9}));
  // Exactly max bytes fit.
  wb_put(&w.b, "123456789", 9);
  EXPECT_EQ(w.b.len, 10u);
  EXPECT_EQ(w.b.oom, 0);
  // Growth normally starts at 256 bytes, but the limit caps it, so the capacity is 10 here.
  EXPECT_EQ(w.b.cap, 10u);
}

TEST(WbufLimits, GrowthKeepsContentsAndFreeKeepsFlag) {
  owned_wbuf w;
  EXPECT_EQ(w.b.max, WB_DEFAULT_MAX);
  std::string big(5000, 'q');
  for (int i = 0; i < 3; ++i) wb_put(&w.b, big.data(), big.size());
  EXPECT_EQ(w.b.len, 15000u);
  EXPECT_EQ(w.b.cap, 16384u);  // 256 doubled until it holds 15000
  EXPECT_EQ(std::string(reinterpret_cast<char *>(w.b.p), 5000), big);
  // A size that can never fit sets the flag without arithmetic overflow.
  wb_put(&w.b, big.data(), SIZE_MAX);
  EXPECT_EQ(w.b.oom, 1);
  wb_free(&w.b);
  EXPECT_EQ(w.b.p, nullptr);
  EXPECT_EQ(w.b.len, 0u);
  EXPECT_EQ(w.b.oom, 1);  // survives wb_free
  // Since wb_free keeps the flag, only a reset or a new init makes the buffer writable again; here
  // init follows the free, so no memory is lost.
  wb_init(&w.b, 0);
  wb_u8(&w.b, 1);
  EXPECT_EQ(w.b.len, 1u);
}

TEST(WbufConsume, MovesRestToFront) {
  owned_wbuf w;
  wb_put(&w.b, "abcdef", 6);
  wb_consume(&w.b, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(w.b.p), w.b.len), "cdef");
  // Consuming more than the 4 bytes left empties the buffer; the length must not wrap below zero.
  wb_consume(&w.b, 100);
  EXPECT_EQ(w.b.len, 0u);
}

TEST(RbufRead, DecodesEveryType) {
  const bytes in = {0x05, 0x02, 0x00, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1, 0, 0, 0, 2,
                    0, 0, 0, 2, 'o', 'k', 0, 0, 0, 3, 'a', ',', 'b', 0, 0, 0, 3, 0, 0x80, 1};
  rbuf r;
  rb_init(&r, in.data(), in.size());
  EXPECT_EQ(rb_u8(&r), 5);
  EXPECT_EQ(rb_bool(&r), 1);  // any nonzero value is true
  EXPECT_EQ(rb_bool(&r), 0);
  EXPECT_EQ(rb_u32(&r), 0xdeadbeefu);
  EXPECT_EQ(rb_u64(&r), 0x100000002ull);
  size_t n = 0;
  const uint8_t *s = rb_str(&r, &n);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), n), "ok");
  char nl[8];
  EXPECT_EQ(rb_cstr(&r, nl, sizeof nl), 0);
  EXPECT_STREQ(nl, "a,b");
  const uint8_t *m = rb_mpint(&r, &n);
  ASSERT_NE(m, nullptr);
  // The wire form is 00 80 01 with length 3. The reader drops the leading zero that only marks the
  // number as positive, leaving two bytes.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(m[0], 0x80);
  EXPECT_EQ(rb_left(&r), 0u);
  EXPECT_EQ(r.err, 0);
}

TEST(RbufRead, ShortLengthFailsAndStaysFailed) {
  const bytes in = {0, 0, 0, 9, 'a', 'b', 0, 0, 0, 1};
  rbuf r;
  rb_init(&r, in.data(), in.size());
  // The starting value 77 makes it visible that a failed read sets the length to 0.
  size_t n = 77;
  EXPECT_EQ(rb_str(&r, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(r.err, 1);
  // The string claims 9 bytes with only 6 left. Those 6 would be enough for the reads below, but
  // after the first error every read here gives zero or null, and rb_left gives 0. A caller can
  // therefore decode a whole message and check err once.
  EXPECT_EQ(rb_u8(&r), 0);
  EXPECT_EQ(rb_u32(&r), 0u);
  EXPECT_EQ(rb_raw(&r, 0), nullptr);
  EXPECT_EQ(rb_left(&r), 0u);
}

TEST(RbufRead, TruncatedFixedSizeItems) {
  const bytes in = {1, 2, 3};
  rbuf r;
  rb_init(&r, in.data(), in.size());
  EXPECT_EQ(rb_u32(&r), 0u);
  EXPECT_EQ(r.err, 1);
  // Initialising again clears the error and goes back to the first byte.
  rb_init(&r, in.data(), in.size());
  EXPECT_EQ(rb_u64(&r), 0u);
  EXPECT_EQ(r.err, 1);
  rb_init(&r, in.data(), in.size());
  // Reading exactly what is left succeeds; the error comes only with the next byte.
  EXPECT_NE(rb_raw(&r, 3), nullptr);
  EXPECT_EQ(rb_u8(&r), 0);
  EXPECT_EQ(r.err, 1);
  // A length near SIZE_MAX must not wrap the bounds check.
  const bytes huge = {0xff, 0xff, 0xff, 0xff, 1};
  rb_init(&r, huge.data(), huge.size());
  size_t n = 0;
  EXPECT_EQ(rb_str(&r, &n), nullptr);
  EXPECT_EQ(r.err, 1);
}

TEST(RbufRead, CstrLimits) {
  struct {
    bytes in;
    size_t cap;
    int want;
    const char *text;
  } cases[] = {
      {{0, 0, 0, 3, 'a', 'b', 'c'}, 3, -1, ""},
      {{0, 0, 0, 3, 'a', 'b', 'c'}, 4, 0, "abc"},
      {{0, 0, 0, 3, 'a', 0, 'c'}, 8, -1, ""},
      {{0, 0, 0, 0}, 1, 0, ""},
      {{0, 0, 0}, 8, -1, ""},
  };
  for (const auto &c : cases) {
    rbuf r;
    rb_init(&r, c.in.data(), c.in.size());
    char out[8];
    // Prefilling with 'X' proves that a failed call still writes a terminator, leaving an empty
    // string.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(rb_cstr(&r, out, c.cap), c.want);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(r.err, c.want ? 1 : 0);
  }
}

TEST(RbufRead, MpintTable) {
  struct {
    bytes in;
    bool ok;
    bytes value;
  } cases[] = {
      {{0, 0, 0, 3, 0, 0, 5}, true, {5}},
      {{0, 0, 0, 1, 0x80}, false, {}},
      {{0, 0, 0, 0}, true, {}},
      {{0, 0, 0, 2, 0, 0}, true, {}},
      {{0, 0, 0, 2, 0, 0x80}, true, {0x80}},
      {{0, 0, 0, 2, 0x7f, 1}, true, {0x7f, 1}},
      {{0, 0, 0, 2, 0x7f}, false, {}},
  };
  for (const auto &c : cases) {
    rbuf r;
    rb_init(&r, c.in.data(), c.in.size());
    size_t n = 99;
    const uint8_t *p = rb_mpint(&r, &n);
    EXPECT_EQ(p != nullptr, c.ok);
    EXPECT_EQ(r.err, c.ok ? 0 : 1);
    if (p) {
      EXPECT_EQ(bytes(p, p + n), c.value);
    }
  }
}

TEST(RbufRead, RoundTripWithWriter) {
  owned_wbuf w;
  const uint8_t num[] = {0, 0, 0x9a, 0xbc};
  // Four bytes go in and two come out: the writer strips both zeros and adds one because 0x9a has
  // its top bit set, and the reader removes that one again.
  wb_mpint(&w.b, num, sizeof num);
  wb_u64(&w.b, ~0ull);
  wb_cstr(&w.b, "name,list");
  rbuf r;
  rb_init(&r, w.b.p, w.b.len);
  size_t n = 0;
  const uint8_t *m = rb_mpint(&r, &n);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bytes(m, m + n), (bytes{0x9a, 0xbc}));
  EXPECT_EQ(rb_u64(&r), ~0ull);
  char t[16];
  EXPECT_EQ(rb_cstr(&r, t, sizeof t), 0);
  EXPECT_STREQ(t, "name,list");
  EXPECT_EQ(rb_left(&r), 0u);
}

// Elements match whole, so "ke" is not found in "ext-info-c,kex". An empty name matches an empty
// element, which a trailing comma, a double comma or an empty list each provide.
TEST(NameList, Contains) {
  struct {
    const char *list, *name;
    int want;
  } cases[] = {
      {"ext-info-c,kex", "kex", 1},       {"ext-info-c,kex", "ke", 0},
      {"ext-info-c,kex", "ext-info-c", 1}, {"a,b,", "", 1},
      {"a,b", "", 0},                      {"", "", 1},
      {"abc", "abcd", 0},                  {"a,,b", "", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(nl_contains(c.list, std::strlen(c.list), c.name), c.want) << c.list << " / " << c.name;
  // Only the first listlen bytes count.
  EXPECT_EQ(nl_contains("kex,abc", 3, "kex"), 1);
  EXPECT_EQ(nl_contains("kex,abc", 3, "abc"), 0);
}

TEST(NameList, PickFollowsClientOrder) {
  // Elements of 128 bytes are skipped even when the output has room for 200, while 127 bytes are
  // accepted. The table keeps a pointer into long127, so that string must outlive it.
  const std::string long128(128, 'x');
  const std::string long127(127, 'y');
  struct {
    std::string client, server;
    size_t cap;
    int want;
    const char *chosen;
  } cases[] = {
      {"a,b", "b,a", 64, 0, "a"},
      {"b,a", "a,b", 64, 0, "b"},
      {"a,,b", "b,", 64, 0, "b"},   // empty client element skipped although the server lists ""
      {long128 + ",z", long128 + ",z", 200, 0, "z"},
      {long127, long127, 200, 0, long127.c_str()},
      {"abcdef,ab", "abcdef,ab", 4, 0, "ab"},  // element of cap bytes or more skipped
      {"c,d", "a,b", 64, -1, "untouched"},
      {"", "a", 64, -1, "untouched"},
  };
  for (const auto &c : cases) {
    // Set again for each row, because a pick without a match must leave the output as it was.
    char out[200] = "untouched";
    EXPECT_EQ(nl_pick(c.client.data(), c.client.size(), c.server.c_str(), out, c.cap), c.want) << c.client;
    EXPECT_STREQ(out, c.chosen) << c.client;
  }
}

}  // namespace
