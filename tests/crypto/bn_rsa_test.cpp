// Big numbers, modular exponentiation and RSA PKCS#1 v1.5 signatures, against
// independently computed powers and the Wycheproof signature files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_mont.h"
#include "crypto_paths.h"
#include "tw_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;
using tw_vectors::unhex;

// Only the exact value "1" counts. Unset, empty or any other text gives the full run, so a
// mistyped setting costs time and never coverage.
bool sanitizer_build() {
  const char *s = getenv("TW_SANITIZER_BUILD");
  return s && strcmp(s, "1") == 0;
}

// Uses EXPECT because ASSERT cannot return from a function with a result: a refused load is
// reported and the test goes on with x as it stands. An empty vector loads as zero, which the
// tables below use for zero bases, exponents and moduli.
tw_bn bn(const bytes &b) {
  tw_bn x;
  EXPECT_EQ(tw_bn_from_bytes(&x, b.data(), b.size()), 0);
  return x;
}

// The width is the caller's choice and not the number's own length: short values are padded with
// zeros on the left, and a width that is too small keeps the low bytes. Digests of results
// therefore depend on len.
bytes out_bytes(const tw_bn &a, size_t len) {
  bytes o(len);
  tw_bn_to_bytes(&a, o.data(), len);
  return o;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes o;
  for (const auto &p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}

// --- loading, storing, comparing -------------------------------------------

TEST(BigNum, LoadAndCapacity) {
  tw_bn a;
  // A junk limb count, so that the empty load has to set it to zero itself and cannot pass by
  // finding a zero already there.
  a.n = 77;
  EXPECT_EQ(tw_bn_from_bytes(&a, nullptr, 0), 0);
  EXPECT_TRUE(tw_bn_is_zero(&a));
  EXPECT_EQ(tw_bn_bits(&a), 0);
  EXPECT_EQ(tw_bn_bytes(&a), 0u);

  // 2000 bytes is more than the 1040 the type can hold, so this load passes only if capacity is
  // checked after leading zeros are dropped.
  bytes zeros(2000, 0);
  EXPECT_EQ(tw_bn_from_bytes(&a, zeros.data(), zeros.size()), 0) << "leading zeros never count";
  EXPECT_TRUE(tw_bn_is_zero(&a));

  // 1040 significant bytes load after any number of leading zeros; 1041 do not.
  bytes full = cat({bytes(500, 0), bytes(1, 0x80), bytes(1039, 0x11)});
  // 1540 bytes go in and the first 500 are dropped. The top byte left is 0x80, so its highest bit
  // counts and the length is exactly 1040 * 8 = 8320 bits.
  ASSERT_EQ(tw_bn_from_bytes(&a, full.data(), full.size()), 0);
  EXPECT_EQ(a.n, TW_BN_LIMBS);
  EXPECT_EQ(tw_bn_bits(&a), 8320);
  EXPECT_EQ(tw_bn_bytes(&a), 1040u);
  EXPECT_EQ(hex(out_bytes(a, 1040)), hex(bytes(full.begin() + 500, full.end())));

  tw_bn keep = a;
  // A one and 1040 zero bytes is 2^8320, the smallest number that no longer fits. The memcmp below
  // covers the whole struct, so a load that wrote some limbs before refusing would be caught even
  // if n were restored.
  bytes over = cat({bytes(1, 1), bytes(1040, 0)});
  EXPECT_EQ(tw_bn_from_bytes(&a, over.data(), over.size()), -1);
  EXPECT_EQ(memcmp(&keep, &a, sizeof a), 0) << "a refused load leaves the number unchanged";

  // The limb count follows from the significant bytes and the limb width
  // (64 bits where the compiler has a 128-bit product, else 32).
  struct {
    const char *hex;
    int bits;
    size_t nbytes;
  } cases[] = {
      {"01", 1, 1},           {"0100000000", 33, 5}, {"00000000ffffffff", 32, 4},
      {"7fffffff", 31, 4},    {"80000000", 32, 4},   {"000100000000000000", 57, 8},
      {"ffffffffffffffff", 64, 8}, {"010000000000000000", 65, 9},
  };
  for (const auto &c : cases) {
    tw_bn x = bn(unhex(c.hex));
    EXPECT_EQ(tw_bn_bits(&x), c.bits) << c.hex;
    EXPECT_EQ(tw_bn_bytes(&x), c.nbytes) << c.hex;
    // Rounds up to whole limbs. Five bytes need one 8-byte limb or two 4-byte ones; nine bytes
    // need two or three. A count that is too high would mean a zero limb left on top.
    EXPECT_EQ((size_t)x.n, (c.nbytes + sizeof(tw_limb) - 1) / sizeof(tw_limb)) << c.hex;
  }
}

TEST(BigNum, StoreCompareSet) {
  tw_bn a = bn(unhex("0102030405060708090a"));
  EXPECT_EQ(hex(out_bytes(a, 14)), "000000000102030405060708090a") << "left-padded";
  EXPECT_EQ(hex(out_bytes(a, 3)), "08090a") << "only the low bytes";
  EXPECT_EQ(hex(out_bytes(a, 0)), "");
  // Wider than the largest number the type holds, and filled with 0xee so that a byte the store
  // skips shows up. The ten value bytes must land at offset 1090, with zeros before them.
  bytes big(1100, 0xee);
  tw_bn_to_bytes(&a, big.data(), big.size());
  EXPECT_EQ(hex(bytes(big.begin() + 1090, big.end())), "0102030405060708090a");
  EXPECT_EQ(big[0], 0);

  // b differs from a only in its last byte, so the comparison has to go all the way down. c has
  // the larger first byte (02 against 01) but is a byte shorter, so comparing from the first byte
  // as strings do would give the wrong answer.
  tw_bn b = bn(unhex("0102030405060708090b")), c = bn(unhex("02030405060708090a"));
  EXPECT_EQ(tw_bn_cmp(&a, &b), -1);
  EXPECT_EQ(tw_bn_cmp(&b, &a), 1);
  EXPECT_EQ(tw_bn_cmp(&a, &a), 0);
  EXPECT_EQ(tw_bn_cmp(&a, &c), 1) << "longer wins";
  tw_bn z;
  tw_bn_set_u32(&z, 0);
  EXPECT_TRUE(tw_bn_is_zero(&z));
  EXPECT_EQ(tw_bn_cmp(&z, &a), -1);
  tw_bn_set_u32(&z, 0xdeadbeef);
  EXPECT_FALSE(tw_bn_is_zero(&z));
  EXPECT_EQ(hex(out_bytes(z, 4)), "deadbeef");
  EXPECT_EQ(tw_bn_cmp(&z, &a), -1);
}

// --- exponentiation -----------------------------------------------------------

const char *kG14 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

TW_CRYPTO_PATHS(ModExpPaths);

TEST_P(ModExpPaths, KnownPowers) {
  // Expected results were computed with an independent big-integer library;
  // long ones are given as the SHA-256 of their fixed-width encoding.
  bytes sha512_base(64);
  // The base of the full-capacity case is this 64-byte digest, which gives a long irregular number
  // without spelling it out in the table.
  tw_sha512("base", 4, sha512_base.data());
  struct {
    const char *what;
    // Big-endian base, exponent and modulus. In the last case the base is m - 1, which is -1
    // modulo m, so its odd power must be m - 1 again: a result that can be checked by hand at full
    // capacity.
    bytes b, e, m;
    // Bytes the result is written out to before it is compared or hashed. It is the length of the
    // modulus, and changing it would change every "sha256:" digest.
    size_t width;
    const char *want;  // hex result, or "sha256:" digest of it
  } cases[] = {
      {"3^200 mod 2^127-1", unhex("03"), unhex("c8"), cat({unhex("7f"), bytes(15, 0xff)}), 16,
       "08221debd28e3482d638cb0c2ea5d889"},
      {"2^(2^32+1) mod 3", unhex("02"), unhex("0100000001"), unhex("03"), 1, "02"},
      {"5^0 mod 7", unhex("05"), {}, unhex("07"), 1, "01"},
      {"0^5 mod 7", {}, unhex("05"), unhex("07"), 1, "00"},
      {"7^1 mod 9", unhex("07"), unhex("01"), unhex("09"), 1, "07"},
      {"2^x mod group 14", unhex("02"),
       unhex("27189634949e0591dd2decdf4607680f6eb3f30992949230ac110e9fff61a1f8"), unhex(kG14), 256,
       "sha256:c5a0d69644a8f544c47702613e4e9c44d10fed052fb0beb1ddddd635d99af00f"},
      {"all-ones 1024-bit modulus", cat({unhex("80"), bytes(125, 0), unhex("3039")}),
       unhex("010000000000000001"), bytes(128, 0xff), 128,
       "sha256:c06bd30e7c528fe841f8dfc27ad6fbf1f38579d0b327081672294f19866cec36"},
      {"full-capacity modulus 2^8320-1", sha512_base, unhex("010001"), bytes(1040, 0xff), 1040,
       "sha256:68ba4407783e809a129dd694a94d1609e13dbca3da1e08b3a77e0af32165f8dd"},
      {"(m-1)^odd mod 2^8320-3", cat({bytes(1039, 0xff), unhex("fc")}),
       cat({unhex("7f"), bytes(15, 0xff)}), cat({bytes(1039, 0xff), unhex("fd")}), 1040,
       "sha256:a7f22eacf685f3c7ea1b4e7b9c6b5f7505b5bb837e54112314f0dba7c2ece648"},
  };
  for (const auto &c : cases) {
    tw_bn b = bn(c.b), e = bn(c.e), m = bn(c.m), r;
    ASSERT_EQ(tw_bn_modexp(&r, &b, &e, &m), 0) << c.what;
    bytes got = out_bytes(r, c.width);
    // The result has to be fully reduced. A value that is right modulo m but still has m added to
    // it would fail here, with the cause plain to see.
    EXPECT_LT(tw_bn_cmp(&r, &m), 0) << c.what;
    std::string want = c.want;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (want.rfind("sha256:", 0) == 0) {
      uint8_t d[32];
      tw_sha256(got.data(), got.size(), d);
      EXPECT_EQ("sha256:" + hex(d, 32), want) << c.what;
    } else {
      EXPECT_EQ(hex(got), want) << c.what;
    }
    // The result may be written over any of the inputs.
    tw_bn bb = b;
    // Each aliased call works on its own copy, because the call overwrites it and b and m are
    // needed again. The unaliased r serves as the reference.
    ASSERT_EQ(tw_bn_modexp(&bb, &bb, &e, &m), 0);
    EXPECT_EQ(tw_bn_cmp(&bb, &r), 0) << c.what << " (r aliases b)";
    tw_bn mm = m;
    ASSERT_EQ(tw_bn_modexp(&mm, &b, &e, &mm), 0);
    EXPECT_EQ(tw_bn_cmp(&mm, &r), 0) << c.what << " (r aliases m)";
  }
}

TEST(ModExp, Refusals) {
  tw_bn r, b, e, m;
  tw_bn_set_u32(&e, 5);
  tw_bn_set_u32(&b, 3);
  // A recognisable value in r. All the cases of the table are refused, so it must survive the
  // whole loop, and the memcmp after each call shows that nothing was written before the refusal.
  tw_bn_set_u32(&r, 99);
  struct {
    const char *what;
    // The base must already be below the modulus: it is refused and not reduced. The last two rows
    // probe that limit with 11 against 11 and 256 against 255.
    bytes b, m;
  } cases[] = {
      {"zero modulus", unhex("03"), {}},
      {"even modulus", unhex("03"), unhex("0100000000000000000000000a")},
      {"base equal to the modulus", unhex("0b"), unhex("0b")},
      {"base above the modulus", unhex("0100"), unhex("ff")},
  };
  for (const auto &c : cases) {
    b = bn(c.b);
    m = bn(c.m);
    tw_bn before = r;
    EXPECT_EQ(tw_bn_modexp(&r, &b, &e, &m), -1) << c.what;
    EXPECT_EQ(memcmp(&before, &r, sizeof r), 0) << c.what;
  }
  // Exponent zero gives 1 for any odd modulus above 1, whatever the base.
  tw_bn zero;
  tw_bn_set_u32(&zero, 0);
  for (const bytes &mod : {unhex("03"), bytes(64, 0xff), unhex(kG14)}) {
    m = bn(mod);
    b = bn(unhex("02"));
    ASSERT_EQ(tw_bn_modexp(&r, &b, &zero, &m), 0);
    // Checks the stored form and not just the value: one limb holding 1, with no zero limbs
    // counted above it even when the modulus is 2048 bits long.
    EXPECT_EQ(r.n, 1);
    EXPECT_EQ(r.v[0], 1u);
  }
}

// --- RSA ------------------------------------------------------------------------

const bytes kDI256 = unhex("3031300d060960864801650304020105000420");
// The DER head of a DigestInfo, which the digest follows directly. Its last byte is the digest
// length, 0x40 = 64 here and 0x20 = 32 above, and the second byte counts all that follows: 0x51 =
// 17 + 64.
const bytes kDI512 = unhex("3051300d060960864801650304020305000440");

// The expected encoding, built here independently of the library's code.
bytes emsa(int alg, const bytes &msg, size_t k, const bytes *prefix = nullptr) {
  // Any alg other than 512 is taken as SHA-256.
  bytes h(alg == 512 ? 64 : 32);
  if (alg == 512)
    tw_sha512(msg.data(), msg.size(), h.data());
  else
    tw_sha256(msg.data(), msg.size(), h.data());
  // A caller can pass another DigestInfo head to build an encoding that is well padded but must be
  // refused.
  const bytes &di = prefix ? *prefix : (alg == 512 ? kDI512 : kDI256);
  // The 3 are the bytes 00 01 in front and the 00 after the padding. For k = 256 and SHA-256 that
  // leaves 256 - 19 - 32 - 3 = 202 bytes of ff. The subtraction is unsigned, so k must be large
  // enough for all the parts.
  size_t ps = k - di.size() - h.size() - 3;
  return cat({unhex("0001"), bytes(ps, 0xff), unhex("00"), di, h});
}

// Returns 0 for an accepted signature and -1 for a refused one. The tests compare with these exact
// values, so a different error code would fail them too.
int verify(const bytes &n, const bytes &e, int alg, const bytes &msg, const bytes &sig) {
  return tw_rsa_verify(n.data(), n.size(), e.data(), e.size(), alg, msg.data(), msg.size(),
                       sig.data(), sig.size());
}

// With e = 1 the signature of a message is its encoding itself, which gives
// valid signatures for moduli of any size without a key pair.
// The reductions under RSA signing against the plain bit-serial one, and the
// Montgomery product against schoolbook multiplication, with operands at the
// edges of their ranges (all-ones limbs carry through every position) for
// odd and even limb counts and every length the signer hands them.
TEST_P(ModExpPaths, ReductionsAndProductsMatchPlainArithmetic) {
  // A fixed seed makes the operands the same on every run, so a failure can be repeated. The
  // lambda holds the seed by reference and moves it on with each call; with 32-bit limbs the cast
  // keeps the low half.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto rnd = [&seed] {
    uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return (tw_limb)(z ^ (z >> 31));
  };
  using limbs = std::vector<tw_limb>;
  const tw_limb ones = ~(tw_limb)0;
  for (int k : {1, 2, 3, 16, 17, 32}) {
    struct {
      const char *what;
      limbs m;
    } mods[] = {{"all ones", limbs((size_t)k, ones)}, {"top bit and 1", limbs((size_t)k, 0)},
                {"random", limbs((size_t)k)}};
    // Limb 0 is the lowest. The Montgomery functions need an odd modulus, so bit 0 is set in all
    // three.
    mods[1].m[0] = 1;
    mods[1].m[(size_t)k - 1] |= (tw_limb)1 << (TW_LIMB_BITS - 1);
    for (auto &l : mods[2].m) l = rnd();
    mods[2].m[0] |= 1;
    // Keeps the top limb from being zero, so that k is the true limb count and the bit length
    // taken below is right. With k = 1 this is the same limb as in the line before.
    mods[2].m[(size_t)k - 1] |= 1;
    for (const auto &md : mods) {
      tw_mont mm;
      ASSERT_EQ(tw_mont_init(&mm, md.m.data(), k), 0);
      tw_bn mb;
      // Builds the number straight from limbs, as tw_bn_from_bytes takes bytes. It is needed only
      // to get the bit length of m, which is handed to tw_ct_mod below.
      memset(&mb, 0, sizeof mb);
      memcpy(mb.v, md.m.data(), sizeof(tw_limb) * (size_t)k);
      mb.n = k;
      const int mbits = tw_bn_bits(&mb);
      limbs mminus1 = md.m;
      // m is odd, so clearing bit 0 subtracts one without a borrow.
      mminus1[0] ^= 1;  // even, same bit length (for k > 1 or m > 3)
      // Lengths below, at and above that of the modulus, up to one limb more than a full product
      // of 2k limbs. For k = 1 some of them coincide, which only repeats a check.
      for (int xlen : {1, k, k + 1, 2 * k - 1, 2 * k, 2 * k + 1}) {
        if (xlen < 1) continue;
        for (int fill = 0; fill < 2; fill++) {
          limbs x((size_t)xlen);
          for (auto &l : x) l = fill ? rnd() : ones;
          const std::string at = std::string(md.what) + " k=" + std::to_string(k) +
                                 " xlen=" + std::to_string(xlen) + (fill ? " random" : " ones");
          limbs want((size_t)k), got((size_t)k);
          // The bit-serial reduction with a last argument of 0 is the reference. The Montgomery
          // one, and the same function given the bit length of m, must agree with it limb for
          // limb.
          tw_ct_mod(want.data(), x.data(), xlen, md.m.data(), k, 0);
          tw_mont_mod(got.data(), x.data(), xlen, &mm);
          EXPECT_EQ(got, want) << "Montgomery reduction, " << at;
          tw_ct_mod(got.data(), x.data(), xlen, md.m.data(), k, mbits);
          EXPECT_EQ(got, want) << "bit-serial with the top bits let in, " << at;
          // More than two bits rules out m = 1, where m - 1 would be a zero modulus. The even
          // modulus goes to the bit-serial reduction alone, since the Montgomery one cannot take
          // it.
          if (mbits > 2) {
            tw_ct_mod(want.data(), x.data(), xlen, mminus1.data(), k, 0);
            tw_ct_mod(got.data(), x.data(), xlen, mminus1.data(), k, mbits);
            EXPECT_EQ(got, want) << "even modulus m - 1, " << at;
          }
        }
      }
      // Mont(Mont(a, b), R^2) = a b mod m, for a = b = m - 1 and random a, b.
      for (int fill = 0; fill < 2; fill++) {
        limbs a = mminus1, b = mminus1;
        if (fill) {
          for (int j = 0; j < k; j++) a[(size_t)j] = rnd(), b[(size_t)j] = rnd();
          // Random limbs can exceed m, and the product needs both factors below it, so they are
          // reduced first. The input is a temporary copy that lives until the call ends, which
          // keeps it apart from the output.
          tw_mont_mod(a.data(), limbs(a).data(), k, &mm);
          tw_mont_mod(b.data(), limbs(b).data(), k, &mm);
        }
        limbs prod(2 * (size_t)k), want((size_t)k), got((size_t)k);
        // A full product has 2k limbs, and its plain reduction is the expected value. For a = b =
        // m - 1 that is (-1) * (-1) = 1 modulo m.
        tw_limb_mul(prod.data(), a.data(), k, b.data(), k);
        tw_ct_mod(want.data(), prod.data(), 2 * k, md.m.data(), k, 0);
        tw_mont_mul(got.data(), a.data(), b.data(), &mm);
        // The first product carries a factor R^-1. Multiplying by R^2 adds R^2 and one more R^-1,
        // so the factors cancel. The output is also the first operand here, so this covers writing
        // in place as well.
        tw_mont_mul(got.data(), got.data(), mm.r2, &mm);
        EXPECT_EQ(got, want) << "Montgomery product, " << md.what << " k=" << k
                             << (fill ? " random" : " m-1 squared");
      }
    }
  }
}

TEST(Rsa, ModulusSizeLimits) {
  const bytes one = unhex("01");
  const bytes msg = {'h', 'i'};
  struct {
    size_t k;
    bool ok;
  } cases[] = {{255, false}, {256, true}, {512, true}, {1024, true}, {1025, false}};
  for (const auto &c : cases) {
    // All ones makes the modulus odd and larger than any encoding, which starts with a zero byte.
    // With d = e = 1 the signer must therefore return the encoding unchanged.
    bytes n(c.k, 0xff);
    for (int alg : {256, 512}) {
      bytes em = emsa(alg, msg, c.k);
      EXPECT_EQ(verify(n, one, alg, msg, em), c.ok ? 0 : -1) << c.k << " bytes, sha" << alg;
      // 1024 bytes is the largest modulus size the table expects to be accepted.
      uint8_t sig[1024];
      // Pointers come first and then the lengths, both in the order n, e, d, p, q, iqmp. Null
      // primes make the signer use d alone.
      const tw_rsa_key key{n.data(), one.data(), one.data(), nullptr, nullptr, nullptr,
                           n.size(), 1,          1,          0,       0,       0};
      int k = tw_rsa_sign(&key, alg, msg.data(), msg.size(), sig);
      if (c.ok) {
        ASSERT_EQ(k, (int)c.k);
        EXPECT_EQ(hex(sig, c.k), hex(em));
      } else {
        EXPECT_EQ(k, -1) << c.k;
      }
    }
  }
}

TEST(Rsa, SignatureLengthValueAndExponent) {
  const size_t k = 256;
  bytes n(k, 0xff);
  // The modulus is 2^2048 - 3: still odd, but with room below 2^2048 for values above it, so the
  // range checks can use a signature of the same length that is too large.
  n[k - 1] = 0xfd;
  const bytes one = unhex("01");
  const bytes msg = {'m'};
  bytes em = emsa(256, msg, k);
  ASSERT_EQ(em[0], 0);
  EXPECT_EQ(verify(n, one, 256, msg, em), 0);
  // Leading zero left out: accepted. One byte more than k: refused, even zero.
  EXPECT_EQ(verify(n, one, 256, msg, bytes(em.begin() + 1, em.end())), 0);
  EXPECT_EQ(verify(n, one, 256, msg, cat({unhex("00"), em})), -1);
  // Signature value equal to or above the modulus.
  EXPECT_EQ(verify(n, one, 256, msg, n), -1);
  EXPECT_EQ(verify(n, one, 256, msg, bytes(k, 0xff)), -1);
  // Public exponent zero or empty.
  EXPECT_EQ(verify(n, unhex("00"), 256, msg, em), -1);
  EXPECT_EQ(verify(n, {}, 256, msg, em), -1);
  // Zero and even moduli.
  EXPECT_EQ(verify(bytes(k, 0), one, 256, msg, em), -1);
  bytes even = n;
  even[k - 1] = 0xfe;
  EXPECT_EQ(verify(even, one, 256, msg, em), -1);
  // Every byte of the encoding matters, the DigestInfo included.
  for (size_t i = 0; i < k; i++) {
    bytes bad = em;
    bad[i] ^= 0x01;
    // Hex strings of equal length sort like the numbers they stand for. A value not below n would
    // be refused for its range, which would say nothing about the comparison of the encoding.
    if (tw_vectors::hex(bad) >= tw_vectors::hex(n)) continue;
    ASSERT_EQ(verify(n, one, 256, msg, bad), -1) << "byte " << i;
  }
  // A SHA-512 encoding is not a SHA-256 one, and DigestInfo without the NULL
  // parameter (the "MissingNull" form) is refused.
  EXPECT_EQ(verify(n, one, 256, msg, emsa(512, msg, k)), -1);
  EXPECT_EQ(verify(n, one, 512, msg, emsa(512, msg, k)), 0);
  // Without the two bytes 05 00 the inner length drops from 0d to 0b and the outer from 31 to 2f.
  // The padding in emsa grows from 202 to 204 bytes, so the encoding still fills k and only the
  // missing NULL can cause the refusal.
  bytes nonull = unhex("302f300b0609608648016503040201" "0420");
  EXPECT_EQ(verify(n, one, 256, msg, emsa(256, msg, k, &nonull)), -1);
}

// Every vector that is read to the end adds to exactly one of these, so their sum can be held
// against the known number of vectors.
struct rsa_counts {
  int valid = 0, invalid = 0, acceptable = 0, skipped = 0;
};

// Returns nothing so that ASSERT can be used inside. A failed ASSERT leaves only this function:
// the caller goes on with the next file, with the counts gathered so far.
void run_verify_file(const char *file, rsa_counts *counts) {
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path(std::string("wycheproof/") + file), doc)) << file;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    std::string sha = tw_vectors::str(g, "sha");
    ASSERT_TRUE(sha == "SHA-256" || sha == "SHA-512") << file;
    const int alg = sha == "SHA-512" ? 512 : 256;
    // The sanitizer build checks every valid and acceptable vector but only
    // every fourth invalid one of the 4096- and 8192-bit files.
    const bool thin = sanitizer_build() && tw_vectors::integer(g, "keySize") >= 4096;
    // Counts within one group, so each group starts afresh and its first invalid vector is always
    // checked.
    int nth_invalid = 0;
    const tw_json::Value *pk = tw_json::member(g, "publicKey");
    ASSERT_TRUE(pk);
    bool a, b;
    bytes n = tw_vectors::hexmember(*pk, "modulus", &a);
    bytes e = tw_vectors::hexmember(*pk, "publicExponent", &b);
    ASSERT_TRUE(a && b);
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool c, d;
      bytes msg = tw_vectors::hexmember(t, "msg", &c);
      bytes sig = tw_vectors::hexmember(t, "sig", &d);
      ASSERT_TRUE(c && d);
      long long id = tw_vectors::integer(t, "tcId");
      std::string result = tw_vectors::str(t, "result");
      // The order of the conditions matters: the counter moves only for invalid vectors of a
      // thinned group. Numbers 0, 4, 8 and so on are run and the rest are counted as skipped.
      if (thin && result == "invalid" && nth_invalid++ % 4 != 0) {
        counts->skipped++;
        continue;
      }
      int got = verify(n, e, alg, msg, sig);
      if (result == "valid") {
        EXPECT_EQ(got, 0) << file << " tcId " << id;
        counts->valid++;
      } else if (result == "invalid") {
        EXPECT_EQ(got, -1) << file << " tcId " << id;
        counts->invalid++;
      } else {
        // Policy: the DigestInfo must carry the NULL parameter; the encoding
        // is compared whole, so the MissingNull form is refused.
        ASSERT_TRUE(tw_vectors::has_flag(t, "MissingNull")) << file << " tcId " << id;
        EXPECT_EQ(got, -1) << file << " tcId " << id << " (MissingNull is refused)";
        counts->acceptable++;
      }
    }
  }
}

TW_CRYPTO_PATHS(RsaPaths);

TEST_P(RsaPaths, WycheproofVerify) {
  TW_NEED_VECTORS();
  rsa_counts total;
  for (const char *f : {"rsa_signature_2048_sha256_test.json", "rsa_signature_2048_sha512_test.json",
                        "rsa_signature_3072_sha256_test.json", "rsa_signature_3072_sha512_test.json",
                        "rsa_signature_4096_sha256_test.json", "rsa_signature_4096_sha512_test.json",
                        "rsa_signature_8192_sha256_test.json",
                        "rsa_signature_8192_sha512_test.json"}) {
    rsa_counts c;
    run_verify_file(f, &c);
    printf("%s: %d valid accepted, %d invalid refused, %d MissingNull refused, %d skipped%s\n", f,
           c.valid, c.invalid, c.acceptable, c.skipped, c.skipped ? " (sanitizer scale-down)" : "");
    total.valid += c.valid;
    total.invalid += c.invalid;
    total.acceptable += c.acceptable;
    total.skipped += c.skipped;
  }
  // Skipped vectors are part of the sum, so the same number holds for the thinned run. It fails if
  // a file is cut short or a loop ends early.
  EXPECT_EQ(total.valid + total.invalid + total.acceptable + total.skipped, 2071);
}

TEST_P(RsaPaths, WycheproofSignGenerate) {
  TW_NEED_VECTORS();
  // Signing is deterministic: it must give exactly the published signature.
  // The sanitizer build signs a few per group (private-exponent powers of
  // 3072 and 4096 bits are slow there).
  const int per_group = sanitizer_build() ? 2 : 1000;
  int signed_ok = 0, skipped = 0;
  for (const char *f : {"rsa_pkcs1_2048_sig_gen_test.json", "rsa_pkcs1_3072_sig_gen_test.json",
                        "rsa_pkcs1_4096_sig_gen_test.json"}) {
    tw_json::Document doc;
    ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path(std::string("wycheproof/") + f), doc)) << f;
    for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
      std::string sha = tw_vectors::str(g, "sha");
      const auto &tests = tw_json::member(g, "tests")->GetArray();
      if (sha != "SHA-256" && sha != "SHA-512") {
        // Groups with other hashes are counted whole, so that the printed line accounts for them.
        skipped += (int)tests.Size();
        continue;
      }
      const int alg = sha == "SHA-512" ? 512 : 256;
      const tw_json::Value *pk = tw_json::member(g, "privateKey");
      ASSERT_TRUE(pk);
      bool a, b, c;
      bytes n = tw_vectors::hexmember(*pk, "modulus", &a);
      bytes d = tw_vectors::hexmember(*pk, "privateExponent", &b);
      bytes e = tw_vectors::hexmember(*pk, "publicExponent", &c);
      ASSERT_TRUE(a && b && c);
      int done = 0;
      for (const auto &t : tests) {
        if (done++ >= per_group) {
          skipped++;
          continue;
        }
        bool x, y;
        bytes msg = tw_vectors::hexmember(t, "msg", &x);
        bytes want = tw_vectors::hexmember(t, "sig", &y);
        ASSERT_TRUE(x && y);
        long long id = tw_vectors::integer(t, "tcId");
        uint8_t sig[1024];
        const tw_rsa_key key{n.data(), e.data(), d.data(), nullptr, nullptr, nullptr,
                             n.size(),  e.size(),  d.size(),  0,       0,       0};
        int k = tw_rsa_sign(&key, alg, msg.data(), msg.size(), sig);
        // Must stop the test on failure: a result of -1 cast to size_t in the next line would read
        // far beyond sig.
        ASSERT_EQ(k, (int)want.size()) << f << " tcId " << id;
        EXPECT_EQ(hex(sig, (size_t)k), hex(want)) << f << " tcId " << id;
        EXPECT_EQ(verify(n, e, alg, msg, bytes(sig, sig + k)), 0) << f << " tcId " << id;
        // The same signature under the other hash must fail, since both the DigestInfo and the
        // digest length differ.
        EXPECT_EQ(verify(n, e, alg == 512 ? 256 : 512, msg, bytes(sig, sig + k)), -1)
            << f << " tcId " << id << ": verified under the other hash";
        signed_ok++;
      }
    }
  }
  printf("RSA sig_gen: %d signatures reproduced exactly, %d skipped (SHA-1/224/384 groups%s)\n",
         signed_ok, skipped, sanitizer_build() ? " and sanitizer scale-down" : "");
  // Without this the test would pass if no group matched and nothing was signed.
  EXPECT_GT(signed_ok, 0);
}

// Changing any byte of the message or of a real signature makes verification
// fail.
TEST(Rsa, TamperedMessageOrSignature) {
  TW_NEED_VECTORS();
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/rsa_pkcs1_2048_sig_gen_test.json"), doc));
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    if (tw_vectors::str(g, "sha") != "SHA-256") continue;
    const tw_json::Value *pk = tw_json::member(g, "privateKey");
    bool a, b;
    bytes n = tw_vectors::hexmember(*pk, "modulus", &a);
    bytes e = tw_vectors::hexmember(*pk, "publicExponent", &b);
    ASSERT_TRUE(a && b);
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool x, y;
      bytes msg = tw_vectors::hexmember(t, "msg", &x);
      bytes sig = tw_vectors::hexmember(t, "sig", &y);
      // An empty message has no byte to change, so the search goes on to one that has.
      if (msg.empty()) continue;
      // The untouched pair must verify first; otherwise the refusals below would prove nothing.
      ASSERT_EQ(verify(n, e, 256, msg, sig), 0);
      for (size_t i = 0; i < msg.size(); i++) {
        bytes m2 = msg;
        m2[i] ^= 0x20;
        ASSERT_EQ(verify(n, e, 256, m2, sig), -1) << "message byte " << i;
      }
      // Every seventh byte, which for a 256-byte signature is 37 places from 0 to 252.
      for (size_t i = 0; i < sig.size(); i += 7) {
        bytes s2 = sig;
        s2[i] ^= 0x01;
        ASSERT_EQ(verify(n, e, 256, msg, s2), -1) << "signature byte " << i;
      }
      // Dropping the last byte changes the number, unlike dropping a leading zero, so it must be
      // refused.
      ASSERT_EQ(verify(n, e, 256, msg, bytes(sig.begin(), sig.end() - 1)), -1);
      // One message and its signature are enough. Returning here also keeps the FAIL below for the
      // case where no usable vector was found.
      return;
    }
  }
  FAIL() << "no SHA-256 group with a non-empty message";
}

// --- signing through p and q ---------------------------------------------------

// The INTEGERs of the RSAPrivateKey inside a PKCS#8 PrivateKeyInfo (RFC 5208,
// RFC 8017 A.1.2): version, n, e, d, p, q, dp, dq, qinv.
struct der {
  // Held by reference, so the buffer must outlive the reader.
  const bytes &b;
  size_t i = 0;
  // Goes from true to false and never back, so a caller can make a run of reads and test it once
  // at the end.
  bool ok = true;
  // Reads one TLV header of tag t; returns the content length.
  size_t open(uint8_t t) {
    // A wrong tag or a missing length byte clears ok and returns 0 through the comma operator,
    // without moving i.
    if (i + 2 > b.size() || b[i] != t) return ok = false, 0;
    size_t len = b[i + 1];
    i += 2;
    // Long form: the low seven bits give the number of length bytes. For 82 04 a4 that is two, and
    // the length is 0x04a4 = 1188.
    if (len & 0x80) {
      const size_t nb = len & 0x7f;
      len = 0;
      for (size_t j = 0; j < nb && i < b.size(); j++) len = (len << 8) | b[i++];
    }
    // The length is still returned when the content runs past the end, so ok must be tested before
    // any bytes are taken. On success i stands at the first content byte: reading on enters the
    // element, and adding the length steps over it.
    if (i + len > b.size()) ok = false;
    return len;
  }
  bytes integer() {
    size_t len = open(0x02);
    if (!ok) return {};
    // The content is copied as it stands, including the 00 that DER puts before a number whose top
    // bit is set. A 2048-bit modulus thus comes out as 257 bytes.
    bytes v(b.begin() + (long)i, b.begin() + (long)(i + len));
    i += len;
    return v;
  }
};

// Owns the bytes of a key, so that a test can change single parts before handing it to the signer.
struct crt_key {
  bytes n, e, d, p, q, iqmp;
  // The result points into these vectors and copies nothing. It is valid only while this object
  // lives and its vectors are left alone, so it must be taken after any change to them.
  tw_rsa_key view() const {
    return {n.data(), e.data(), d.data(), p.data(), q.data(), iqmp.data(),
            n.size(), e.size(), d.size(), p.size(), q.size(), iqmp.size()};
  }
};

bool crt_from_pkcs8(const bytes &p8, crt_key *k) {
  der r{p8};
  r.open(0x30);
  r.integer();
  // The algorithm identifier is opened for its length and then stepped over. The OCTET STRING
  // after it is entered instead, because its content is the RSAPrivateKey sequence.
  size_t alg = r.open(0x30);
  r.i += alg;
  r.open(0x04);
  r.open(0x30);
  r.integer();
  k->n = r.integer();
  k->e = r.integer();
  k->d = r.integer();
  k->p = r.integer();
  k->q = r.integer();
  // dp and dq have no place in tw_rsa_key, but they must be read to reach qinv behind them.
  r.integer();
  r.integer();
  k->iqmp = r.integer();
  // Any failed read along the way shows up here. The caller must not use k after false, since some
  // parts may already be filled.
  return r.ok && !k->iqmp.empty();
}

// Loads the first SHA-256 group's key of a sig_gen file with its tests.
bool sig_gen_group(const char *file, const char *sha, crt_key *k, std::vector<std::pair<bytes, bytes>> *tests) {
  tw_json::Document doc;
  if (!tw_vectors::read_json(tw_vectors::path(std::string("wycheproof/") + file), doc)) return false;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    if (tw_vectors::str(g, "sha") != sha) continue;
    bool ok;
    bytes p8 = tw_vectors::hexmember(g, "privateKeyPkcs8", &ok);
    // The PKCS#8 form is read because it carries the primes. A group of the right hash without a
    // readable key ends the search as a failure and is not passed over.
    if (!ok || !crt_from_pkcs8(p8, k)) return false;
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool x, y;
      bytes msg = tw_vectors::hexmember(t, "msg", &x);
      bytes sig = tw_vectors::hexmember(t, "sig", &y);
      if (x && y) tests->push_back({msg, sig});
    }
    return true;
  }
  return false;
}

// Through p and q the signature is the published one, for every key size and
// both hashes.
TEST_P(RsaPaths, CrtSignaturesMatchTheVectors) {
  TW_NEED_VECTORS();
  const size_t per_group = sanitizer_build() ? 2 : 1000;
  int done = 0;
  for (const char *f : {"rsa_pkcs1_2048_sig_gen_test.json", "rsa_pkcs1_3072_sig_gen_test.json",
                        "rsa_pkcs1_4096_sig_gen_test.json"}) {
    for (const char *sha : {"SHA-256", "SHA-512"}) {
      crt_key k;
      std::vector<std::pair<bytes, bytes>> tests;
      ASSERT_TRUE(sig_gen_group(f, sha, &k, &tests)) << f << " " << sha;
      const tw_rsa_key key = k.view();
      const int alg = strcmp(sha, "SHA-512") == 0 ? 512 : 256;
      for (size_t i = 0; i < tests.size() && i < per_group; i++) {
        uint8_t sig[1024];
        int len = tw_rsa_sign(&key, alg, tests[i].first.data(), tests[i].first.size(), sig);
        // As signing is deterministic, the way through the primes has to give the very bytes that
        // d alone gives. The length is asserted first because it is used as a size in the next
        // line.
        ASSERT_EQ(len, (int)tests[i].second.size()) << f << " " << sha << " #" << i;
        EXPECT_EQ(hex(sig, (size_t)len), hex(tests[i].second)) << f << " " << sha << " #" << i;
        done++;
      }
    }
  }
  EXPECT_GT(done, 0);
}

// A key part that does not fit the others (a fault in memory or in the
// computation) gives no signature: the check with e refuses it. Leaving out
// the primes signs with d alone; leaving out e leaves nothing to check with.
TEST_P(RsaPaths, FaultyKeyGivesNoSignature) {
  TW_NEED_VECTORS();
  crt_key good;
  std::vector<std::pair<bytes, bytes>> tests;
  ASSERT_TRUE(sig_gen_group("rsa_pkcs1_2048_sig_gen_test.json", "SHA-256", &good, &tests));
  ASSERT_FALSE(tests.empty());
  const bytes &msg = tests[0].first, &want = tests[0].second;
  struct {
    const char *what;
    // Changes one part of a copy of the key. Lambdas without captures convert to this plain
    // function pointer.
    void (*spoil)(crt_key &);
    // False leaves the primes out, so the same damage to d is tried on both ways of signing.
    // Swapping p and q also counts as damage: iqmp is the inverse of q modulo p and no longer
    // fits.
    bool primes;  // hand p, q and iqmp to the signer
    int want;     // signature length or -1
  } cases[] = {
      {"intact", [](crt_key &) {}, true, 256},
      {"no primes: d alone", [](crt_key &) {}, false, 256},
      {"iqmp off by one bit", [](crt_key &k) { k.iqmp[k.iqmp.size() / 2] ^= 0x10; }, true, -1},
      {"p off by one bit", [](crt_key &k) { k.p[k.p.size() / 2] ^= 0x01; }, true, -1},
      {"d off by one bit", [](crt_key &k) { k.d[k.d.size() - 3] ^= 0x04; }, true, -1},
      {"d off by one bit, no primes", [](crt_key &k) { k.d[k.d.size() - 3] ^= 0x04; }, false, -1},
      {"p and q swapped", [](crt_key &k) { std::swap(k.p, k.q); }, true, -1},
      {"wrong e", [](crt_key &k) { k.e = unhex("03"); }, true, -1},
      {"no e", [](crt_key &k) { k.e.clear(); }, true, -1},
  };
  for (const auto &c : cases) {
    crt_key k = good;
    c.spoil(k);
    // Taken after spoil, which may replace a vector or swap two of them and leave earlier pointers
    // wrong.
    tw_rsa_key key = k.view();
    // The lengths keep their old values, so the null pointers alone must tell the signer that
    // there are no primes.
    if (!c.primes) key.p = key.q = key.iqmp = nullptr;
    // A cleared vector may still return a pointer that is not null, so the missing exponent is
    // made explicit.
    if (k.e.empty()) key.e = nullptr;
    uint8_t sig[1024];
    int len = tw_rsa_sign(&key, 256, msg.data(), msg.size(), sig);
    EXPECT_EQ(len, c.want) << c.what;
    // Where a signature does come out, it must be the published one, whether or not the primes
    // were used.
    if (len > 0) {
      EXPECT_EQ(hex(sig, (size_t)len), hex(want)) << c.what;
    }
  }
}

}  // namespace
