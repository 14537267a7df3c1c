// Known-answer self-test of the cryptographic code: one fixed published
// answer per primitive the SSH client uses.
#include <sodium.h>

#include <cstring>

#include "base/text.h"
#include "crypto/crypto.h"

namespace {

// Hex text to the bytes of the array `o`.
template <size_t N>
void hx(const char *s, uint8_t (&o)[N]) {
  tw_hex_decode(s, o, N);
}

// True when a equals the bytes the hex text stands for.
bool eq(const uint8_t *a, const char *hex) {
  uint8_t want[256];
  size_t n = tw_hex_decode(hex, want, sizeof want);
  return memcmp(a, want, n) == 0;
}

// Each known answer below is one published test vector; each returns true
// when the primitive gives that answer.

// FIPS 180-4 example "abc".
bool kat_sha256(bool) {
  uint8_t d[TW_SHA256_LEN];
  tw_sha256("abc", 3, d);
  return eq(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// FIPS 180-4 example "abc".
bool kat_sha512(bool) {
  uint8_t d[TW_SHA512_LEN];
  tw_sha512("abc", 3, d);
  return eq(d,
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// RFC 4231 test case 2.
bool kat_hmac(bool) {
  uint8_t tag[TW_SHA256_LEN];
  tw_hmac256_ctx c;
  tw_hmac256_init(&c, "Jefe", 4);
  tw_hmac256_update(&c, "what do ya want for nothing?", 28);
  tw_hmac256_final(&c, tag);
  return eq(tag, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// FIPS-197 Appendix C.1 (128-bit key) or C.3 (256-bit key).
bool kat_aes(int keybits, const char *want) {
  uint8_t key[32], pt[16], ct[16];
  hx("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", key);
  hx("00112233445566778899aabbccddeeff", pt);
  wiped<tw_aes_ctx> c;
  tw_aes_setkey(c.data(), key, keybits);
  tw_aes_encrypt(c.data(), pt, ct);
  return eq(ct, want);
}
bool kat_aes128(bool) { return kat_aes(128, "69c4e0d86a7b0430d8cdb78070b4c55a"); }
bool kat_aes256(bool) { return kat_aes(256, "8ea2b7ca516745bfeafc49904b496089"); }

// GCM submission to NIST, test case 3 (no additional data).
bool kat_gcm(bool) {
  uint8_t key[16], iv[12], d[64], tag[16];
  hx("feffe9928665731c6d6a8f9467308308", key);
  hx("cafebabefacedbaddecaf888", iv);
  hx("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     d);
  {
    wiped<tw_gcm_ctx> c;
    tw_gcm_init(c.data(), key, 128, iv);
    tw_gcm_seal(c.data(), nullptr, 0, d, sizeof d, tag);
  }
  return eq(d,
            "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
            "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985") &&
         eq(tag, "4d5c2af327cd64a62cf35abd2ba6fab4");
}

// RFC 7748 section 6.1: Alice's private key with Bob's public key.
bool kat_x25519(bool sodium_ok) {
  uint8_t sk[32], pk[32], shared[32] = {0};
  hx("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", sk);
  hx("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f", pk);
  return sodium_ok && crypto_scalarmult_curve25519(shared, sk, pk) == 0 &&
         eq(shared, "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// RFC 8032 section 7.1, TEST 1 (empty message).
bool kat_ed25519(bool sodium_ok) {
  uint8_t seed[32], pk[32], sig[64];
  wiped<uint8_t[64]> sk;
  hx("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed);
  bool ok = sodium_ok && crypto_sign_ed25519_seed_keypair(pk, sk.data(), seed) == 0 &&
            eq(pk, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  if (!ok) return false;
  const uint8_t empty[1] = {0};
  return crypto_sign_ed25519_detached(sig, nullptr, empty, 0, sk.data()) == 0 &&
         eq(sig,
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b") &&
         crypto_sign_ed25519_verify_detached(sig, empty, 0, pk) == 0;
}

// RFC 8439 Appendix A.1, test vector 1: the first keystream block of the
// 64-bit-nonce ChaCha20 under the zero key, zero nonce and counter 0.
bool kat_chacha20(bool sodium_ok) {
  uint8_t key[32] = {0}, nonce[8] = {0}, out[64] = {0};
  return sodium_ok && crypto_stream_chacha20_xor_ic(out, out, sizeof out, nonce, 0, key) == 0 &&
         eq(out,
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

// RFC 8439 section 2.5.2.
bool kat_poly1305(bool sodium_ok) {
  uint8_t key[32], tag[16];
  hx("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", key);
  const char *msg = "Cryptographic Forum Research Group";
  return sodium_ok &&
         crypto_onetimeauth_poly1305(tag, reinterpret_cast<const uint8_t *>(msg), 34, key) == 0 &&
         eq(tag, "a8061dc1305136c6c22b8baf0c0127a9");
}

// 3^200 mod (2^127 - 1).
bool kat_modexp(bool) {
  uint8_t mb[16], out[16];
  hx("7fffffffffffffffffffffffffffffff", mb);
  tw_bn m, b, e, r;
  bool ok = tw_bn_from_bytes(&m, mb, sizeof mb) == 0;
  tw_bn_set_u32(&b, 3);
  tw_bn_set_u32(&e, 200);
  ok = ok && tw_bn_modexp(&r, &b, &e, &m) == 0;
  if (!ok) return false;
  tw_bn_to_bytes(&r, out, sizeof out);
  return eq(out, "08221debd28e3482d638cb0c2ea5d889");
}

struct kat {
  bool (*run)(bool sodium_ok);
  const char *fail_msg;
};

// In this order; a failure's message is recorded as it is found.
constexpr kat KATS[] = {
    {kat_sha256, "selftest: sha256"},     {kat_sha512, "selftest: sha512"},
    {kat_hmac, "selftest: hmac"},         {kat_aes128, "selftest: aes128"},
    {kat_aes256, "selftest: aes256"},     {kat_gcm, "selftest: gcm"},
    {kat_x25519, "selftest: x25519"},     {kat_ed25519, "selftest: ed25519"},
    {kat_chacha20, "selftest: chacha20"}, {kat_poly1305, "selftest: poly1305"},
    {kat_modexp, "selftest: modexp"},
};

}  // namespace

int tw_selftest_kats(const char **out_failed) {
  const bool sodium_ok = tw_sodium_ready() == 0;
  int fails = 0;
  for (const kat &k : KATS) {
    if (!k.run(sodium_ok)) {
      if (out_failed) *out_failed = k.fail_msg;
      fails++;
    }
  }
  return fails ? -9 : 0;
}
