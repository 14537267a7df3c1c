// Shared utilities: the growable buffer, big-endian codecs, hex, hidden
// names, path normalisation, base names and the codec self-test.
#include <cstdint>
#include <cstring>
#include <string>

#include "sftpc_test_util.h"

using namespace sftpc_test;

namespace {

// The capacity has to cover the content plus one terminating zero byte that `n` does not count.
// The buffer therefore doubles when n + 1 passes `cap`, not when `n` reaches it.
TEST(SfBuf, GrowsInPowersOfTwoFrom256AndStaysTerminated) {
  sf_buf b{};
  sf_buf_u8(&b, 'x');
  EXPECT_EQ(b.cap, 256u);
  EXPECT_EQ(b.n, 1u);
  EXPECT_EQ(b.p[1], 0);
  std::string fill(254, 'a');
  // 1 + 254 = 255 bytes and the terminator fill the 256 bytes exactly, so no growth is due yet.
  sf_buf_put(&b, fill.data(), fill.size());
  EXPECT_EQ(b.n, 255u);
  EXPECT_EQ(b.cap, 256u);
  sf_buf_u8(&b, 'z');  // n becomes 256, needing 257 bytes
  EXPECT_EQ(b.n, 256u);
  EXPECT_EQ(b.cap, 512u);
  EXPECT_EQ(b.p[256], 0);
  EXPECT_EQ(b.p[255], 'z');
  sf_buf_free(&b);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.cap, 0u);
}

// Setting `oom` by hand stands in for a failed allocation. While it is set, appends are dropped
// whole, so a caller can make a run of them and check the flag once at the end.
TEST(SfBuf, OutOfMemoryIsStickyUntilFree) {
  sf_buf b{};
  sf_buf_cstr(&b, "ab");
  b.oom = 1;
  size_t n = b.n;
  sf_buf_put(&b, "more", 4);
  sf_buf_u32(&b, 1);
  EXPECT_EQ(b.n, n);
  EXPECT_EQ(sf_buf_reserve(&b, 1), -1);
  sf_buf_free(&b);
  EXPECT_EQ(b.oom, 0);
  sf_buf_u8(&b, 1);
  EXPECT_EQ(b.n, 1u);
  sf_buf_free(&b);
}

TEST(SfBuf, RefusesCapacitiesBeyondTheLastDoubling) {
  // The largest capacity is 4 GiB, or 2 GiB where size_t has 32 bits (where a
  // doubling past 2^31 wrapped to 0 and never ended).
  const size_t largest = SIZE_MAX / 2 < UINT64_C(0x80000000) ? SIZE_MAX / 2 + 1 : static_cast<size_t>(UINT64_C(1) << 32);
  sf_buf b{};
  EXPECT_EQ(sf_buf_reserve(&b, largest), -1);  // needs one byte more
  EXPECT_EQ(b.oom, 1);
  EXPECT_EQ(b.p, nullptr);
  sf_buf_free(&b);
  EXPECT_EQ(sf_buf_reserve(&b, SIZE_MAX), -1);
  sf_buf_free(&b);
}

TEST(SfBuf, EncodingsAreBigEndian) {
  sf_buf b{};
  sf_buf_u8(&b, 0x1ff);
  sf_buf_u32(&b, 0x01020304);
  sf_buf_u64(&b, 0x1122334455667788ull);
  sf_buf_str(&b, "", 0);
  sf_buf_cstr(&b, "hi");
  const std::string want = std::string("\xff") + be32(0x01020304) + be64(0x1122334455667788ull) +
                           be32(0) + be32(2) + "hi";
  ASSERT_EQ(b.n, want.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.p), b.n), want);
  EXPECT_EQ(sf_reader(b.p + 1, 4).u32(), 0x01020304u);
  EXPECT_EQ(sf_reader(b.p + 5, 8).u64(), 0x1122334455667788ull);
  sf_buf_free(&b);
}

TEST(SfBuf, LengthPatchCutAndInPlaceRoom) {
  sf_buf b{};
  sf_buf_u32(&b, 0);
  sf_buf_cstr(&b, "ab");
  sf_buf_patch_u32(&b, 0, 0x01020304u);
  sf_buf_patch_u32(&b, 8, 0xffffffffu);  // only two bytes from offset 8 on: nothing
  sf_buf_patch_u32(&b, 99, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.p), b.n), be32(0x01020304u) + str("ab"));
  unsigned char *room = sf_buf_room(&b, 3);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room, b.p + b.n);
  memcpy(room, "xyz", 3);
  sf_buf_commit(&b, 2);  // only two of the bytes count
  EXPECT_EQ(b.n, 12u);
  EXPECT_EQ(b.p[11], 'y');
  EXPECT_EQ(b.p[12], 0);
  sf_buf_cut(&b, 4);
  EXPECT_EQ(b.n, 4u);
  EXPECT_EQ(b.p[4], 0);
  sf_buf_cut(&b, 9);  // not below the size: nothing
  EXPECT_EQ(b.n, 4u);
  b.oom = 1;
  EXPECT_EQ(sf_buf_room(&b, 1), nullptr);
  sf_buf_patch_u32(&b, 0, 7);
  EXPECT_EQ(sf_reader(b.p, 4).u32(), 0x01020304u);
  sf_buf_free(&b);
}

// Each case runs `op` on a fresh reader over `bytes` and checks whether the
// reader is still good and where it stands.
TEST(SfReader, FailsStickilyAtTheFirstReadThatDoesNotFit) {
  // Prefilled with '#' before each case, so a case can tell whether a failed copy wrote into it.
  char out[8];
  struct {
    const char *what;
    std::string bytes;
    // A plain function pointer takes only lambdas without captures, so the reader and the output
    // buffer are passed as arguments.
    void (*op)(sf_reader &, char *);
    bool ok;
    size_t pos;
  } cases[] = {
      {"u8", "\x07", [](sf_reader &r, char *) { EXPECT_EQ(r.u8(), 7u); }, true, 1},
      {"u8 of nothing", "", [](sf_reader &r, char *) { EXPECT_EQ(r.u8(), 0u); }, false, 0},
      {"u32", be32(0xa1b2c3d4u), [](sf_reader &r, char *) { EXPECT_EQ(r.u32(), 0xa1b2c3d4u); }, true, 4},
      {"u32 of 3 bytes", "abc", [](sf_reader &r, char *) { EXPECT_EQ(r.u32(), 0u); }, false, 0},
      {"u64", be64(0x0102030405060708ull),
       [](sf_reader &r, char *) { EXPECT_EQ(r.u64(), 0x0102030405060708ull); }, true, 8},
      {"u64 of 7 bytes", "1234567", [](sf_reader &r, char *) { EXPECT_EQ(r.u64(), 0u); }, false, 0},
      {"skip to the end", "abcd", [](sf_reader &r, char *) { r.skip(4); }, true, 4},
      {"skip past the end", "abcd", [](sf_reader &r, char *) { r.skip(5); }, false, 0},
      {"string at its max", str("abc"),
       [](sf_reader &r, char *) {
         size_t n = 0;
         const unsigned char *d = r.str(&n, 3);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), n), "abc");
       },
       true, 7},
      {"string above its max", str("abc"),
       [](sf_reader &r, char *) {
         size_t n = 9;
         // The length prefix has been read by the time the limit is checked, so the reader stops
         // at 4, not at 0. The size is reset to 0, so the old 9 cannot be taken for a length.
         EXPECT_EQ(r.str(&n, 2), nullptr);
         EXPECT_EQ(n, 0u);
       },
       false, 4},
      {"string past the end", be32(5) + "abc",
       [](sf_reader &r, char *) {
         size_t n = 0;
         EXPECT_EQ(r.str(&n), nullptr);
       },
       false, 4},
      {"empty string", str(""),
       [](sf_reader &r, char *) {
         size_t n = 9;
         // A non-null pointer with size 0 tells an empty string from a failed read, which returns
         // null.
         EXPECT_NE(r.str(&n), nullptr);
         EXPECT_EQ(n, 0u);
       },
       true, 4},
      {"copy with room for the NUL", str("abc"),
       [](sf_reader &r, char *o) {
         r.str_copy(o, 4);
         EXPECT_STREQ(o, "abc");
       },
       true, 7},
      {"copy without room for the NUL", str("abc"),
       [](sf_reader &r, char *o) {
         // "abc" needs 4 bytes with its NUL. With 3 the copy is refused as a whole rather than cut
         // short, and the buffer keeps its '#'.
         r.str_copy(o, 3);
         EXPECT_EQ(o[0], '#');
       },
       false, 4},
      {"reads after a failure", be32(1) + "xy",
       [](sf_reader &r, char *) {
         // Eight bytes are wanted and six are there, so this fails without moving the position.
         r.u64();
         EXPECT_EQ(r.u32(), 0u);  // would fit, but the reader has failed
         EXPECT_EQ(r.u8(), 0u);
         EXPECT_EQ(r.bytes(0), nullptr);
       },
       false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(out, '#', sizeof out);
    sf_reader r(c.bytes.data(), c.bytes.size());
    c.op(r, out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.pos(), c.pos);
  }
}

TEST(SfReader, EndCheckAndStartOffsets) {
  const std::string b = be32(5) + "z";
  sf_reader r(b.data(), b.size());
  EXPECT_EQ(r.u32(), 5u);
  EXPECT_FALSE(r.done());  // a trailing byte is left
  // A reader is a plain value: a copy has its own position and state, so it can look ahead without
  // moving the original.
  sf_reader copy = r;
  EXPECT_EQ(copy.u8(), 'z');
  EXPECT_TRUE(copy.done());
  EXPECT_EQ(r.left(), 1u);  // the copy read ahead alone
  copy.u8();
  // done() needs both: no bytes left and no failed read.
  EXPECT_FALSE(copy.done());  // failed, though nothing is left
  sf_reader from(b.data(), b.size(), 4);
  EXPECT_EQ(from.u8(), 'z');
  // A start offset beyond the data counts as the end of the data, not as a failure.
  sf_reader past(b.data(), b.size(), 9);
  EXPECT_EQ(past.left(), 0u);
  EXPECT_TRUE(past.done());
  sf_reader none;
  size_t n = 1;
  EXPECT_EQ(none.u32(), 0u);
  EXPECT_FALSE(none.ok());
  sf_reader empty(nullptr, 0);
  EXPECT_NE(empty.bytes(0), nullptr);  // a zero-length read of nothing succeeds
  // Unlike the zero-length read, a string needs its four length bytes, so it fails on empty input.
  EXPECT_EQ(empty.str(&n), nullptr);
}

// Two digits a byte and the NUL make 2 * 32 + 1 = 65 bytes. With 64 the call fails and writes
// nothing.
TEST(Hex, EncodeNeedsRoomForTextAndNul) {
  unsigned char in[32];
  // The cast wraps large products, for example 31 * 9 = 279 to 23.
  for (int i = 0; i < 32; ++i) in[i] = static_cast<unsigned char>(i * 9);
  char out[80];
  memset(out, '#', sizeof out);
  EXPECT_EQ(tw_hex_encode(in, 32, out, 64), -1);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(tw_hex_encode(in, 32, out, 65), 0);
  EXPECT_EQ(std::string(out), hex(in, 32));
  EXPECT_EQ(tw_hex_encode(in, 0, out, 1), 0);
  EXPECT_EQ(out[0], '\0');
}

// A buffer too small for the 64 digits and the NUL gets an empty string instead of a shortened
// digest, and a capacity of 0 leaves it untouched.
TEST(Hex, Sha256HexFollowsCapacity) {
  char out[65];
  sf_sha256_hex("abc", 3, out, 65);
  EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  memset(out, '#', sizeof out);
  sf_sha256_hex("abc", 3, out, 64);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], '#');
  memset(out, '#', sizeof out);
  sf_sha256_hex("abc", 3, out, 0);
  EXPECT_EQ(out[0], '#');
}

// A leading '.', '$' or '@' hides a name. The same characters further in do not, and null and
// empty names count as visible.
TEST(HiddenNames, FirstByteDecides) {
  struct {
    const char *name;
    int want;
  } cases[] = {{nullptr, 0}, {"", 0},   {".", 1},   {"..", 1}, {".hidden", 1},
               {"$x", 1},    {"@x", 1}, {"x", 0},   {"a.b", 0}, {"x$", 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(sf_is_hidden_name(c.name), c.want) << (c.name ? c.name : "(null)");
    EXPECT_EQ(twsftpc_is_hidden_name(c.name), c.want);
  }
}

// The result starts with a slash even for relative, empty or null input. `cap` includes the NUL,
// so "/ab" needs 4 and fails with 3. For "//a//" the text is "/a/" for a moment, which also needs
// 4 bytes although the final "/a" would fit in 3.
TEST(NormPath, CollapsesSlashesAndKeepsDots) {
  struct {
    const char *in;
    int cap;
    int rc;
    const char *want;
  } cases[] = {
      {nullptr, 64, 0, "/"}, {"", 64, 0, "/"},        {"/", 64, 0, "/"},
      {"////", 64, 0, "/"},  {"/a/", 64, 0, "/a"},    {"a//b", 64, 0, "/a/b"},
      {"//a//b/", 64, 0, "/a/b"}, {"rel", 64, 0, "/rel"}, {"a/./b/", 64, 0, "/a/./b"},
      {"/a/../b", 64, 0, "/a/../b"},
      {"/ab", 3, -1, nullptr}, {"/a", 3, 0, "/a"},    {"/", 2, 0, "/"},
      {"a", 2, -1, nullptr},   {"/", 1, -1, nullptr}, {"//a//", 3, -1, nullptr},  // the trailing slash counts before removal
  };
  for (const auto &c : cases) {
    char out[64];
    int rc = sf_norm_path(c.in, out, c.cap);
    EXPECT_EQ(rc, c.rc) << (c.in ? c.in : "(null)") << " cap " << c.cap;
    // After a failure the content of `out` is left open, so it is not compared.
    if (rc == 0 && c.want) {
      EXPECT_STREQ(out, c.want);
    }
  }
  EXPECT_EQ(sf_norm_path("/a", nullptr, 10), -1);
}

TEST(BaseName, LastComponentOrWholePath) {
  const char *empty = "";
  EXPECT_EQ(sf_basename(nullptr), nullptr);
  // Comparing pointers shows that the argument itself comes back, not a copy or another empty
  // string.
  EXPECT_EQ(sf_basename(empty), empty);
  EXPECT_STREQ(sf_basename("/a/b/c.txt"), "c.txt");
  // Nothing follows the last slash here, so the whole path is returned instead of an empty name.
  EXPECT_STREQ(sf_basename("/a/b/"), "/a/b/");
  EXPECT_STREQ(sf_basename("name"), "name");
  EXPECT_STREQ(sf_basename("/"), "/");
}

TEST(SplitPath, ExportedNormalisationWithoutMessage) {
  reset_library();
  sf_set_error(G, "%s", "earlier");
  sf_set_code(G, -5);
  char out[16];
  EXPECT_EQ(twsftpc_split_path("//x//y/", out, sizeof out), 0);
  EXPECT_STREQ(out, "/x/y");
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_EQ(twsftpc_split_path(nullptr, out, sizeof out), -8);
  EXPECT_EQ(twsftpc_split_path("/a", nullptr, 5), -8);
  EXPECT_EQ(twsftpc_split_path("/a", out, 0), -8);
  EXPECT_EQ(twsftpc_split_path("/abcdefghijklmnopq", out, sizeof out), -8);
  EXPECT_EQ(twsftpc_last_code(), 0);
  EXPECT_STREQ(twsftpc_last_error(), "earlier");
}

TEST(SelfTest, PassesAndLeavesTheSlotAlone) {
  sf_set_error(G, "%s", "untouched");
  sf_set_code(G, -3);
  EXPECT_EQ(twsftpc_selftest(), 0);
  EXPECT_STREQ(twsftpc_last_error(), "untouched");
  EXPECT_EQ(twsftpc_last_code(), -3);
}

TEST(ErrorSlot, CutsLongMessagesAt511Bytes) {
  std::string big(700, 'q');
  EXPECT_EQ(sf_fail(G, -4, "%s", big.c_str()), -4);
  EXPECT_EQ(strlen(sf_error(G)), 511u);
  EXPECT_EQ(sf_code(G), -4);
  sf_set_error(G, "x%d", 1);
  EXPECT_STREQ(sf_error(G), "x1");
  EXPECT_EQ(sf_code(G), -4);
  // A message built from the slot's own text is formatted safely.
  sf_fail(G, -2, "again: %s", sf_error(G));
  EXPECT_STREQ(twsftpc_last_error(), "again: x1");
}

}  // namespace
