// The libsodium primitives the SSH client relies on, called the way the key
// exchange, the signatures and the packet layer call them: X25519 (RFC 7748,
// Wycheproof; an all-zero shared secret is refused as RFC 8731 section 3
// requires), Ed25519 (RFC 8032, Wycheproof through key_verify), ChaCha20 with
// a 64-bit nonce and Poly1305 (RFC 8439).
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "tw_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;
using tw_vectors::hex;
using tw_vectors::unhex;

// The key exchange's rule: libsodium refusing a low-order point and an
// all-zero result are the same failure, and nothing of the result is used.
int x25519_shared(uint8_t shared[32], const uint8_t sec[32], const uint8_t pub[32]) {
  const uint8_t zero[32] = {0};
  // The multiplication runs first, so the comparison reads `shared` only after libsodium has
  // returned 0 and filled it. Either failure takes the same path and gives the caller the same -1.
  if (crypto_scalarmult_curve25519(shared, sec, pub) != 0 || tw_ct_eq(shared, zero, 32)) {
    // The caller's buffer holds 32 zero bytes after a refusal. The Wycheproof test below relies on
    // this when it compares the refused output with the expected all-zero value.
    tw_wipe(shared, 32);
    return -1;
  }
  return 0;
}

// Runs each scalar and u-coordinate through x25519_shared, then derives the two public keys of
// section 6.1 from their secrets. The last two cases are the two sides of one exchange, so they
// expect the same output.
TEST(X25519, Rfc7748) {
  ASSERT_EQ(tw_sodium_ready(), 0);
  struct {
    const char *scalar, *u, *out;
  } cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1, both directions.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto &c : cases) {
    // Each string has 64 hex digits and gives 32 bytes. x25519_shared takes bare pointers and no
    // length, so a shorter string in the table would make it read past the vector.
    bytes s = unhex(c.scalar), u = unhex(c.u);
    uint8_t out[32];
    ASSERT_EQ(x25519_shared(out, s.data(), u.data()), 0) << c.scalar;
    EXPECT_EQ(hex(out, 32), c.out);
  }
  // Public keys of section 6.1.
  struct {
    const char *sec, *pub;
  } keys[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  // Ties the exchange above together: the public key derived from each secret here is the
  // u-coordinate that the other secret was multiplied with there.
  for (const auto &k : keys) {
    bytes s = unhex(k.sec);
    uint8_t pub[32];
    ASSERT_EQ(crypto_scalarmult_curve25519_base(pub, s.data()), 0);
    EXPECT_EQ(hex(pub, 32), k.pub);
  }
}

TEST(X25519, Wycheproof) {
  TW_NEED_VECTORS();
  ASSERT_EQ(tw_sodium_ready(), 0);
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/x25519_test.json"), doc));
  // Every vector that gets through its checks raises exactly one of these counters, so their sum
  // tells how many were really run.
  int matched = 0, zero_refused = 0;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    ASSERT_EQ(tw_vectors::str(g, "curve"), "curve25519");
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool a, b, c;
      bytes pub = tw_vectors::hexmember(t, "public", &a);
      bytes sec = tw_vectors::hexmember(t, "private", &b);
      bytes want = tw_vectors::hexmember(t, "shared", &c);
      long long id = tw_vectors::integer(t, "tcId");
      // The sizes are checked before any pointer is handed on, because x25519_shared reads 32
      // bytes from both inputs whatever the vectors hold. The flags come first: a member that
      // failed to decode stops the test here with its tcId.
      ASSERT_TRUE(a && b && c && pub.size() == 32 && sec.size() == 32 && want.size() == 32) << id;
      ASSERT_NE(tw_vectors::str(t, "result"), "invalid") << id;
      uint8_t out[32];
      int rc = x25519_shared(out, sec.data(), pub.data());
      // The expected secret decides the branch, not the vector's result field. A vector whose
      // secret is all zeros is not marked invalid, as asserted above, yet the key exchange's rule
      // demands that it be refused.
      if (want == bytes(32, 0)) {
        EXPECT_TRUE(tw_vectors::has_flag(t, "ZeroSharedSecret")) << id;
        EXPECT_EQ(rc, -1) << "tcId " << id << ": zero shared secret accepted";
        // `want` is all zeros in this branch, so equality shows that the buffer was cleared and
        // holds nothing of the computation.
        EXPECT_EQ(hex(out, 32), hex(want)) << "tcId " << id << ": refused result not wiped";
        zero_refused++;
      } else {
        ASSERT_EQ(rc, 0) << "tcId " << id;
        EXPECT_EQ(hex(out, 32), hex(want)) << "tcId " << id;
        matched++;
      }
    }
  }
  // A file with missing groups or tests would otherwise pass quietly, since the loops would simply
  // check less. The number has to change together with the vector file.
  EXPECT_EQ(matched + zero_refused, 518);
  printf("X25519 Wycheproof: %d shared secrets matched, %d all-zero results refused\n", matched,
         zero_refused);
}

// SSH string (RFC 4251 section 5).
void put_string(bytes &b, const uint8_t *p, size_t n) {
  // Writes the length as four bytes, highest first: for the 11 characters of "ssh-ed25519" the
  // shifts by 24, 16, 8 and 0 give 00 00 00 0b. Only the low 32 bits of `n` are kept.
  for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(n >> (8 * i)));
  b.insert(b.end(), p, p + n);
}
// strlen leaves out the terminating zero, which is not part of an SSH string.
void put_string(bytes &b, const char *s) { put_string(b, (const uint8_t *)s, strlen(s)); }

// Public key blob as it travels in SSH: the algorithm name, then the raw key, each with its length
// in front. A 32-byte key gives 4 + 11 + 4 + 32 = 51 bytes.
bytes ed_blob(const bytes &pk) {
  bytes b;
  put_string(b, "ssh-ed25519");
  put_string(b, pk.data(), pk.size());
  return b;
}
// Same layout for a signature, 83 bytes when it has the usual 64. The real length of `sig` is
// written whatever it is, so a signature that is too short or too long reaches key_verify as such.
bytes ed_sigblob(const bytes &sig) {
  bytes b;
  put_string(b, "ssh-ed25519");
  put_string(b, sig.data(), sig.size());
  return b;
}

// Wraps raw key and signature in their SSH blobs and returns key_verify's own result. The tests
// count on 0 for an accepted signature and -1 for a refused one.
int ed_verify(const bytes &pk, const bytes &msg, const bytes &sig) {
  bytes blob = ed_blob(pk), sb = ed_sigblob(sig);
  return key_verify(blob.data(), blob.size(), "ssh-ed25519", sb.data(), sb.size(), msg.data(),
                    msg.size());
}

// Takes each seed through the whole path: key pair, signature, acceptance by key_verify, and
// refusal once one bit has changed.
TEST(Ed25519, Rfc8032) {
  ASSERT_EQ(tw_sodium_ready(), 0);
  struct {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto &c : cases) {
    bytes seed = unhex(c.seed), msg = unhex(c.msg);
    uint8_t pk[32], sk[64], sig[64];
    ASSERT_EQ(crypto_sign_ed25519_seed_keypair(pk, sk, seed.data()), 0);
    EXPECT_EQ(hex(pk, 32), c.pub);
    // libsodium's signing reads the public key from this second half instead of deriving it again,
    // so a wrong half would spoil the signature too.
    EXPECT_EQ(hex(sk + 32, 32), c.pub) << "secret key is seed || public";
    // The length output may be null because a detached Ed25519 signature is always 64 bytes. In
    // the first case the message is empty and its size is 0.
    ASSERT_EQ(crypto_sign_ed25519_detached(sig, nullptr, msg.data(), msg.size(), sk), 0);
    // Ed25519 takes no random input when signing, so the same seed and message must give exactly
    // these bytes.
    EXPECT_EQ(hex(sig, 64), c.sig);
    EXPECT_EQ(ed_verify(bytes(pk, pk + 32), msg, bytes(sig, sig + 64)), 0) << c.pub;
    // Flips the lowest bit of byte 10, which lies in the first half of the signature, the encoded
    // point R. The second half stays as it was, so the refusal comes from R no longer fitting the
    // message and key.
    sig[10] ^= 1;
    EXPECT_EQ(ed_verify(bytes(pk, pk + 32), msg, bytes(sig, sig + 64)), -1) << c.pub;
    tw_wipe(sk, sizeof sk);
  }
}

TEST(Ed25519, WycheproofThroughKeyVerify) {
  TW_NEED_VECTORS();
  ASSERT_EQ(tw_sodium_ready(), 0);
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/ed25519_test.json"), doc));
  int valid = 0, invalid = 0;
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    // The key belongs to the group, not to the single test: it is decoded once here and used for
    // every signature in the group.
    const tw_json::Value *pkv = tw_json::member(g, "publicKey");
    ASSERT_TRUE(pkv);
    bool ok;
    bytes pk = tw_vectors::hexmember(*pkv, "pk", &ok);
    ASSERT_TRUE(ok && pk.size() == 32);
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool a, b;
      bytes msg = tw_vectors::hexmember(t, "msg", &a);
      bytes sig = tw_vectors::hexmember(t, "sig", &b);
      // Only the decoding is asserted, not the signature's size. Refusing a signature of the wrong
      // length is part of what key_verify is tested for.
      ASSERT_TRUE(a && b);
      long long id = tw_vectors::integer(t, "tcId");
      std::string result = tw_vectors::str(t, "result");
      int rc = ed_verify(pk, msg, sig);
      if (result == "valid") {
        EXPECT_EQ(rc, 0) << "tcId " << id;
        valid++;
      } else {
        // Guards the two-way split: a result that is neither "valid" nor "invalid" stops the test
        // instead of being counted as a refusal.
        ASSERT_EQ(result, "invalid") << id;
        EXPECT_EQ(rc, -1) << "tcId " << id;
        invalid++;
      }
    }
  }
  // As with X25519, the total shows that the whole vector file was run.
  EXPECT_EQ(valid + invalid, 151);
  printf("Ed25519 Wycheproof via key_verify: %d valid accepted, %d invalid refused\n", valid,
         invalid);
}

// ChaCha20 with the 64-bit nonce and 64-bit block counter of the packet
// layer. With a zero high counter word the RFC 8439 vectors (96-bit nonce
// = 32-bit counter-high || 64-bit nonce) apply unchanged.
TEST(ChaCha20Poly1305, Rfc8439) {
  ASSERT_EQ(tw_sodium_ready(), 0);
  struct {
    const char *what, *key, *nonce8;
    // Number of the first 64-byte block to use. The first two cases share key and nonce and differ
    // only here, so they check blocks 0 and 1 of one key stream.
    uint64_t ctr;
    // The cipher XORs its key stream into the input, so an input of 64 zero bytes gives the bare
    // key stream as output.
    bytes in;
    const char *out;
  } cases[] = {
      {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000", 0, bytes(64, 0),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d"
       "84a376a43b8f41518a11cc387b669b2ee6586"},
      {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000", 1, bytes(64, 0),
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d"
       "839d531ed1f28510afb45ace10a1f4b794d6f"},
      {"A.2 #2", "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000002", 1,
       [] {
         // The lambda is called on the spot to turn the text into bytes without its terminating
         // zero. Its 375 bytes fill five blocks and 55 bytes of a sixth, so the counter has to
         // advance and the last block is cut short.
         const char *t =
             "Any submission to the IETF intended by the Contributor for publication as all or part "
             "of an IETF Internet-Draft or RFC and any statement made within the context of an IETF "
             "activity is considered an \"IETF Contribution\". Such statements include oral "
             "statements in IETF sessions, as well as written and electronic communications made at "
             "any time or place, which are addressed to";
         return bytes(t, t + strlen(t));
       }(),
       "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec2a97948bd3722915c8f3d337f7d3"
       "70050e9e96d647b7c39f56e031ca5eb6250d4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f42"
       "0e52795042bdfa7773d8a9051447b3291ce1411c680465552aa6c405b7764d5e87bea85ad00f8449ed8f72d0d662"
       "ab052691ca66424bc86d2df80ea41f43abf937d3259dc4b2d0dfb48a6c9139ddd7f76966e928e635553ba76c5c87"
       "9d7b35d49eb2e62b0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6ccc3aaf9f3979"
       "c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0bc39c1e876b193bfe5569753f88128cc08aaa9b63"
       "d1a16f80ef2554d7189c411f5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e698ce"
       "d759c3ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab7ac61dd29c6f21ba5b862f3730e37cfd"
       "c4fd806c22f221"},
  };
  for (const auto &c : cases) {
    // `d` is a copy because the call below encrypts in place, with the same pointer for input and
    // output, while the table entry is const.
    bytes key = unhex(c.key), nonce = unhex(c.nonce8), d = c.in;
    ASSERT_EQ(crypto_stream_chacha20_xor_ic(d.data(), d.data(), d.size(), nonce.data(), c.ctr,
                                            key.data()),
              0);
    EXPECT_EQ(hex(d), c.out) << c.what;
  }
  // Section 2.5.2.
  bytes pkey = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const char *msg = "Cryptographic Forum Research Group";
  uint8_t tag[16];
  // The 34-byte message makes two full 16-byte blocks and a rest of two bytes, so the handling of
  // a partial last block is covered as well.
  ASSERT_EQ(crypto_onetimeauth_poly1305(tag, (const uint8_t *)msg, strlen(msg), pkey.data()), 0);
  EXPECT_EQ(hex(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");
  // Verification recomputes the tag from message and key and returns 0 on a match. The tag passed
  // in is the one just compared with the expected value.
  EXPECT_EQ(crypto_onetimeauth_poly1305_verify(tag, (const uint8_t *)msg, strlen(msg), pkey.data()),
            0);
}

}  // namespace
