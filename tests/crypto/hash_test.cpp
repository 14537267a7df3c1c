// SHA-256, HMAC-SHA-256, the hash selector and the small helpers, against
// NIST CAVP, RFC 4231 and Wycheproof answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto_paths.h"
#include "mac_vectors.h"
#include "tw_vectors.h"

namespace {

// Each line makes a fixture class and instantiates it over crypto_paths(), so a TEST_P below runs
// once with all CPU features hidden and, if the CPU reports any, again with none hidden. SetUp
// sets that process-wide switch, so helpers such as sha256_hex take no path argument. The plain
// TEST cases at the end run once, with nothing hidden.
TW_CRYPTO_PATHS(Sha256);
TW_CRYPTO_PATHS(Hmac256);
TW_CRYPTO_PATHS(HashSelector);

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;
using tw_vectors::unhex;

std::string sha256_hex(const bytes &m) {
  uint8_t d[32];
  tw_sha256(m.data(), m.size(), d);
  return hex(d, 32);
}

// Feeds m in pieces whose sizes cycle through `cuts` (zero-length pieces
// included), so every staging path of the update function is taken.
template <class Ctx, class Update>
void feed_in_pieces(Ctx *c, Update update, const bytes &m, const std::vector<size_t> &cuts) {
  size_t pos = 0, i = 0;
  while (pos < m.size()) {
    // The index wraps, so `cuts` must not be empty. A zero entry calls update without moving pos,
    // so at least one entry must be nonzero or the loop never ends.
    size_t take = cuts[i++ % cuts.size()];
    if (take > m.size() - pos) take = m.size() - pos;
    update(c, m.data() + pos, take);
    pos += take;
  }
  // A closing zero-length update must leave the state alone. For an empty m it is the only call
  // made.
  update(c, m.data() + pos, 0);
}

// With 64-byte blocks, 1 + 63 fills a block exactly, 64 goes in whole, 7 leaves a partial block,
// 65 completes it and leaves 8, and 128 then straddles blocks. One cycle is 331 bytes, 11 past a
// block boundary, so the next cycle meets other offsets.
const std::vector<size_t> kCuts = {0, 1, 63, 0, 64, 7, 65, 128, 3};

// --- SHA-256 ---------------------------------------------------------------

void check_sha_file(const char *name, int *count) {
  std::vector<tw_vectors::rsp_record> recs;
  // ASSERT_* returns from this helper only, which is why it is void and hands its count back
  // through a pointer.
  ASSERT_TRUE(tw_vectors::read_rsp(tw_vectors::path(std::string("nist-cavp/") + name), recs));
  for (const auto &r : recs) {
    long long len = r.num("Len");
    // Records skipped here are not counted, so the exact totals in the caller show if too many
    // were passed over.
    if (len < 0) continue;
    bool ok1, ok2;
    bytes msg = r.bytes("Msg", &ok1);
    bytes md = r.bytes("MD", &ok2);
    // Len counts bits: Len=24 means a 3-byte message. Only whole bytes can be hashed here, hence
    // the check for a multiple of 8.
    ASSERT_TRUE(ok1 && ok2 && len % 8 == 0) << name << " line " << r.line;
    msg.resize((size_t)len / 8);  // Len = 0 comes with Msg = 00, which is ignored
    EXPECT_EQ(sha256_hex(msg), hex(md)) << name << " Len=" << len;

    tw_sha256_ctx c;
    tw_sha256_init(&c);
    feed_in_pieces(&c, tw_sha256_update, msg, kCuts);
    uint8_t d[32];
    tw_sha256_final(&c, d);
    EXPECT_EQ(hex(d, 32), hex(md)) << name << " in pieces, Len=" << len;
    ++*count;
  }
}

TEST_P(Sha256, CavpShortAndLongMessages) {
  TW_NEED_VECTORS();
  int n = 0;
  check_sha_file("SHA256ShortMsg.rsp", &n);
  // The exact total makes a shortened file or skipped records fail rather than pass with fewer
  // checks.
  EXPECT_EQ(n, 65);
  int m = 0;
  check_sha_file("SHA256LongMsg.rsp", &m);
  EXPECT_EQ(m, 64);
  printf("SHA-256 CAVP: %d short, %d long messages checked\n", n, m);
}

// A chained test: every checkpoint starts from the digest of the one before, so one wrong hash
// spoils all that follow. 100 checkpoints of 1000 hashes each are run.
TEST_P(Sha256, CavpMonteCarlo) {
  TW_NEED_VECTORS();
  std::vector<tw_vectors::rsp_record> recs;
  ASSERT_TRUE(tw_vectors::read_rsp(tw_vectors::path("nist-cavp/SHA256Monte.rsp"), recs));
  bytes seed;
  int checked = 0;
  for (const auto &r : recs) {
    bool ok;
    if (r.get("Seed")) {
      // The seed record only starts the chain; it has no digest to check.
      seed = r.bytes("Seed", &ok);
      ASSERT_TRUE(ok);
      continue;
    }
    if (!r.get("MD")) continue;
    bytes want = r.bytes("MD", &ok);
    ASSERT_TRUE(ok && seed.size() == 32);
    uint8_t m[3][32];
    // All three slots of the window start as the seed, so the first input is the seed three times
    // over.
    for (auto &x : m) memcpy(x, seed.data(), 32);
    uint8_t cur[32];
    // i runs from 3 to 1002, which is 1000 rounds. Each hashes the last three digests, oldest
    // first, as one 96-byte message.
    for (int i = 3; i < 1003; i++) {
      uint8_t in[96];
      memcpy(in, m[0], 32);
      memcpy(in + 32, m[1], 32);
      memcpy(in + 64, m[2], 32);
      tw_sha256(in, sizeof in, cur);
      // The shift must go oldest first: moving m[2] into m[1] before m[1] is saved in m[0] would
      // lose a digest.
      memmove(m[0], m[1], 32);
      memmove(m[1], m[2], 32);
      memcpy(m[2], cur, 32);
    }
    // Stops at the first mismatch, since later checkpoints are built on this value.
    ASSERT_EQ(hex(cur, 32), hex(want)) << "checkpoint " << r.num("COUNT");
    seed.assign(cur, cur + 32);
    checked++;
  }
  EXPECT_EQ(checked, 100);
}

// The padding boundary: 55 bytes finish in one block, 56..63 need a second.
TEST_P(Sha256, PaddingBoundaries) {
  // Padding adds at least 9 bytes, a marker byte and an 8-byte length. So 119 bytes end exactly at
  // two blocks (119 + 9 = 128), while 120 need a third.
  struct {
    size_t n;
    const char *want;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    bytes m(c.n, 'a');
    EXPECT_EQ(sha256_hex(m), c.want) << c.n << " bytes";
    tw_sha256_ctx ctx;
    tw_sha256_init(&ctx);
    // Short messages go in one byte at a time; the size test in the condition keeps the
    // million-byte case out, and the next line feeds that one in larger pieces. With n = 0 final
    // directly follows init.
    for (size_t i = 0; i < c.n && c.n < 1000; i++) tw_sha256_update(&ctx, "a", 1);
    if (c.n >= 1000) feed_in_pieces(&ctx, tw_sha256_update, m, kCuts);
    uint8_t d[32];
    tw_sha256_final(&ctx, d);
    EXPECT_EQ(hex(d, 32), c.want) << c.n << " bytes, fed in pieces";
  }
}

// --- HMAC-SHA-256 ------------------------------------------------------------

std::string hmac_hex(const bytes &key, const bytes &msg) {
  // The key, message and hex result form the callback shape that the mac_vectors checks take, so
  // the same function serves all the vector sets.
  tw_hmac256_ctx c;
  tw_hmac256_init(&c, key.data(), key.size());
  tw_hmac256_update(&c, msg.data(), msg.size());
  uint8_t tag[32];
  tw_hmac256_final(&c, tag);
  return hex(tag, 32);
}

bytes text(const char *s) { return bytes(s, s + strlen(s)); }

TEST_P(Hmac256, Rfc4231) {
  struct {
    int tc;
    bytes key, msg;
    const char *tag;  // a shorter tag means a truncated comparison (case 5)
  } cases[] = {
      {1, bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, bytes(20, 0xaa), bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, bytes(20, 0x0c), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &c : cases) {
    std::string got = hmac_hex(c.key, c.msg);
    // Only as many hex digits as the expected tag has are compared: 32 digits (16 bytes) for case
    // 5, all 64 for the others.
    EXPECT_EQ(got.substr(0, strlen(c.tag)), c.tag) << "test case " << c.tc;
  }
}

TEST_P(Hmac256, CavpL32) {
  TW_NEED_VECTORS();
  int n = 0;
  mac_vectors::check_cavp_hmac("L=32", hmac_hex, &n);
  EXPECT_EQ(n, 225);
  printf("HMAC CAVP [L=32]: %d records checked\n", n);
}

TEST_P(Hmac256, Wycheproof) {
  TW_NEED_VECTORS();
  int valid = 0, invalid = 0;
  mac_vectors::check_wycheproof_mac("hmac_sha256_test.json", 256, hmac_hex, &valid, &invalid);
  // The sum covers the whole file, so a case counted as neither valid nor invalid fails here.
  EXPECT_EQ(valid + invalid, 174);
  printf("HMAC Wycheproof: %d valid accepted, %d invalid refused, 0 skipped\n", valid, invalid);
}

// Key handling: up to 64 bytes the key is zero-padded, longer keys are
// replaced by their digest, the empty key is a block of zeros.
TEST_P(Hmac256, KeyLengths) {
  bytes msg = text("message");
  bytes k65(65);
  // The last byte, k65[64], is 449 mod 256 = 193, so k65 and its 64-byte prefix k64 are really
  // different keys.
  for (size_t i = 0; i < k65.size(); i++) k65[i] = (uint8_t)(i * 7 + 1);
  const bytes k64(k65.begin(), k65.begin() + 64);
  // A 64-byte key is the key block itself: H((K^5c) || H((K^36) || m)).
  bytes inner(64), outer(64);
  for (size_t i = 0; i < 64; i++) {
    inner[i] = k64[i] ^ 0x36;
    outer[i] = k64[i] ^ 0x5c;
  }
  inner.insert(inner.end(), msg.begin(), msg.end());
  uint8_t ih[32];
  tw_sha256(inner.data(), inner.size(), ih);
  outer.insert(outer.end(), ih, ih + 32);
  EXPECT_EQ(hmac_hex(k64, msg), sha256_hex(outer));
  uint8_t d[32];
  tw_sha256(k65.data(), k65.size(), d);
  // One byte over the block size, so the key must act exactly like its own 32-byte digest used as
  // a key.
  EXPECT_EQ(hmac_hex(k65, msg), hmac_hex(bytes(d, d + 32), msg));
  EXPECT_NE(hmac_hex(k65, msg), hmac_hex(k64, msg));
  // Keys of 0, 20 and 64 zero bytes all pad to the same block, so their tags must agree.
  EXPECT_EQ(hmac_hex(bytes(), msg), hmac_hex(bytes(64, 0), msg));
  EXPECT_EQ(hmac_hex(bytes(), msg), hmac_hex(bytes(20, 0), msg));
  // A 64-byte key differs from the same key with one more zero byte hashed in.
  bytes k64z = k64;
  k64z.push_back(0);
  EXPECT_NE(hmac_hex(k64, msg), hmac_hex(k64z, msg));

  bytes big(1000);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)i;
  tw_hmac256_ctx c;
  tw_hmac256_init(&c, k65.data(), k65.size());
  // 1000 bytes take three cycles of 331, then pieces of 0 and 1, and a last one cut from 63 to 6.
  feed_in_pieces(&c, tw_hmac256_update, big, kCuts);
  uint8_t tag[32];
  tw_hmac256_final(&c, tag);
  EXPECT_EQ(hex(tag, 32), hmac_hex(k65, big));
}

// --- selector and helpers ------------------------------------------------------

TEST_P(HashSelector, DispatchesAndReportsLengths) {
  EXPECT_EQ(tw_hash_len(0), 32u);
  // Selectors 1, 512 and -1 all give the SHA-512 length. Not every nonzero value does:
  // TW_HASH_SEL_SHA384 has a length of 48.
  EXPECT_EQ(tw_hash_len(1), 64u);
  EXPECT_EQ(tw_hash_len(512), 64u);
  EXPECT_EQ(tw_hash_len(-1), 64u);

  bytes m = text(
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
      "lmnopqrsmnopqrstnopqrstu");
  const char *want512 =
      "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
      "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909";
  for (int sel : {1, 7, 512}) {
    tw_hash_ctx c;
    tw_hash_init(&c, sel);
    feed_in_pieces(&c, tw_hash_update, m, kCuts);
    uint8_t d[64];
    tw_hash_final(&c, d);
    EXPECT_EQ(hex(d, 64), want512) << "is512=" << sel;
  }
  uint8_t d[64];
  tw_sha512(m.data(), m.size(), d);
  EXPECT_EQ(hex(d, 64), want512);

  tw_hash_ctx c;
  tw_hash_init(&c, 0);
  feed_in_pieces(&c, tw_hash_update, m, kCuts);
  uint8_t d32[64];
  // The buffer is larger than the digest and filled with a marker, so a write just past byte 31
  // shows.
  memset(d32, 0xee, sizeof d32);
  tw_hash_final(&c, d32);
  EXPECT_EQ(hex(d32, 32), sha256_hex(m));
  EXPECT_EQ(d32[32], 0xee) << "SHA-256 wrote past 32 bytes";
}

TEST(Helpers, ConstantTimeCompare) {
  const uint8_t a[] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t b[8];
  memcpy(b, a, 8);
  // Comparing zero bytes counts as equal.
  EXPECT_EQ(tw_ct_eq(a, b, 0), 1);
  EXPECT_EQ(tw_ct_eq(a, b, 8), 1);
  for (int i = 0; i < 8; i++) {
    // The loop ends because 128 shifted left no longer fits in uint8_t and becomes 0. All 64
    // single-bit differences are tried, each undone before the next.
    for (uint8_t bit = 1; bit; bit <<= 1) {
      b[i] ^= bit;
      EXPECT_EQ(tw_ct_eq(a, b, 8), 0) << "byte " << i << " bit " << (int)bit;
      b[i] ^= bit;
    }
  }
  b[7] ^= 0xff;
  EXPECT_EQ(tw_ct_eq(a, b, 7), 1) << "only n bytes are compared";
}

TEST(Helpers, WipeAndRandom) {
  uint8_t buf[100];
  memset(buf, 0xa5, sizeof buf);
  // Wipes bytes 10 to 89; the neighbours on both sides must keep 0xa5.
  tw_wipe(buf + 10, 80);
  EXPECT_EQ(buf[9], 0xa5);
  EXPECT_EQ(buf[90], 0xa5);
  for (int i = 10; i < 90; i++) ASSERT_EQ(buf[i], 0) << i;
  // A null pointer with length zero must be accepted.
  tw_wipe(nullptr, 0);

  {
    wiped<uint8_t[32]> k;
    // The buffer must read as zero before anything is written to it.
    for (auto &x : k.get()) ASSERT_EQ(x, 0);
    memset(k.data(), 7, k.size());
    EXPECT_EQ(k.get()[31], 7);
  }

  EXPECT_EQ(tw_random(buf, 0), 0);
  uint8_t r1[32], r2[32];
  ASSERT_EQ(tw_random(r1, sizeof r1), 0);
  ASSERT_EQ(tw_random(r2, sizeof r2), 0);
  // Two equal 32-byte results from a working generator have a chance of 1 in 2^256, so equality
  // means a fault.
  EXPECT_NE(hex(r1, 32), hex(r2, 32));
  // A large request is filled completely: no 64-byte stretch stays zero.
  std::vector<uint8_t> big(1 << 20, 0);
  ASSERT_EQ(tw_random(big.data(), big.size()), 0);
  // The 1 MiB buffer is checked as 16384 stretches. A single zero byte is normal in random data,
  // but 64 in a row mean that part was not filled.
  for (size_t off = 0; off + 64 <= big.size(); off += 64) {
    bool any = false;
    for (size_t i = 0; i < 64; i++) any |= big[off + i] != 0;
    ASSERT_TRUE(any) << "offset " << off;
  }
}

}  // namespace
