// Throughput and operation rates of the SSH client's cryptography, side by side
// with OpenSSL's libcrypto in the same run (when it was found at build time).
// Each line shows our figure, OpenSSL's and the speed ratio ours/OpenSSL
// (1.00 = as fast; 0.10 = ten times slower).
//
// Usage: bench_crypto [seconds-per-measurement]   (default 0.5)
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_cpu.h"
#include "crypto/crypto_ec.h"
#include "keys/keys.h"
#include "base/tw_json.h"

#ifdef TW_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#endif

namespace {

// Time budget of one measurement in seconds. rate reads it on every call, and bench_rsa raises it
// for a while and then puts it back.
double g_secs = 0.5;
// Results are stored here because a volatile write must be carried out, which keeps the compiler
// from dropping a computation whose output nobody reads.
volatile uint8_t g_sink;

// Runs fn (which does `unit` work items per call) for about g_secs and returns
// items per second: the best of five slices, so that a slice in which the
// machine was busy with something else does not count.
template <class F>
double rate(F fn, double unit) {
  using clk = std::chrono::steady_clock;
  // One uncounted call fills the caches and gets any first-use setup out of the way before the
  // clock starts.
  fn();  // warm-up
  double best = 0;
  // With the default of 0.5 s each slice lasts about 0.1 s. The loop body runs before the time is
  // checked, so even a function slower than a slice is called once per slice, and the total then
  // exceeds the budget.
  for (int slice = 0; slice < 5; slice++) {
    long calls = 0;
    auto t0 = clk::now();
    double el = 0;
    do {
      fn();
      calls++;
      el = std::chrono::duration<double>(clk::now() - t0).count();
    } while (el < g_secs / 5);
    // For a 16 KiB buffer the unit is 0.016384 MB, so 1000 calls in 0.1 s give 163.84 MB/s. With a
    // unit of 1 the same formula gives operations per second.
    if (calls * unit / el > best) best = calls * unit / el;
  }
  return best;
}

void row(const char *name, const char *unit, double ours, double theirs) {
  // A reference of 0 means that there is none, either because OpenSSL was not built in or because
  // its setup failed. Testing it here also avoids a division by zero in the ratio.
  if (theirs > 0)
    printf("%-40s %12.1f %12.1f %-6s  ratio %.3f\n", name, ours, theirs, unit, ours / theirs);
  else
    printf("%-40s %12.1f %12s %-6s  (no OpenSSL figure)\n", name, ours, "-", unit);
  // Some groups run for many seconds, so each row is pushed out at once, also when the output goes
  // to a pipe or a file.
  fflush(stdout);
}

// Turns n hex digits into n / 2 bytes: "0aff" with n = 4 gives 0x0a, 0xff. An odd last digit is
// dropped.
std::vector<uint8_t> unhex(const char *s, size_t n) {
  std::vector<uint8_t> v;
  // Written as i + 1 < n because n is unsigned: n - 1 would wrap to a huge value for an empty
  // string.
  for (size_t i = 0; i + 1 < n; i += 2) {
    // Reset for each pair, so a pair that sscanf can't read becomes 0 and does not repeat the byte
    // before it.
    unsigned x = 0;
    sscanf(s + i, "%2x", &x);
    v.push_back((uint8_t)x);
  }
  return v;
}

const size_t kBulk = 16384;  // one large SSH packet's worth of data

// --- hashes and MACs ---------------------------------------------------------

void bench_hashes() {
  std::vector<uint8_t> buf(kBulk, 0x5a);
  uint8_t out[64];
  // Megabytes here are 10^6 bytes, so one 16384-byte buffer counts as 0.016384.
  const double mb = kBulk / 1e6;
  double ours = rate([&] { tw_sha256(buf.data(), buf.size(), out); g_sink = out[0]; }, mb);
  double theirs = 0;
#ifdef TW_HAVE_OPENSSL
  theirs = rate([&] {
    unsigned int n;
    EVP_Digest(buf.data(), buf.size(), out, &n, EVP_sha256(), nullptr);
    g_sink = out[0];
  }, mb);
#endif
  row("SHA-256 (16 KiB)", "MB/s", ours, theirs);

  const uint8_t key[32] = {1, 2, 3};
  // One context keyed per message, as the packet layer does.
  for (size_t len : {kBulk, (size_t)64}) {
    // The unit follows the message length: 64 bytes count as 0.000064 MB. At that size the keying
    // and the finishing weigh far more than the hashing of the data, which is what the second row
    // is there to show.
    double m = len / 1e6;
    ours = rate([&] {
      tw_hmac256_ctx c;
      tw_hmac256_init(&c, key, 32);
      tw_hmac256_update(&c, buf.data(), len);
      tw_hmac256_final(&c, out);
      g_sink = out[0];
    }, m);
    // Cleared for each length. Otherwise a build without a reference would depend on what an
    // earlier measurement had left in the variable.
    theirs = 0;
#ifdef TW_HAVE_OPENSSL
    theirs = rate([&] {
      unsigned int n;
      HMAC(EVP_sha256(), key, 32, buf.data(), len, out, &n);
      g_sink = out[0];
    }, m);
#endif
    row(len == kBulk ? "HMAC-SHA-256 (16 KiB)" : "HMAC-SHA-256 (64 B packet)", "MB/s", ours, theirs);
  }

  // The packet MACs of the generic HMAC, per 16 KiB packet, keyed per
  // message as the packet layer does.
  struct {
    const char *name;
    int hash;
#ifdef TW_HAVE_OPENSSL
    // The table holds the function and not its result, and the call is made inside the timed step.
    // The member exists only with OpenSSL, hence the two forms of the initialiser below.
    const EVP_MD *(*md)();
#endif
  } macs[] = {
#ifdef TW_HAVE_OPENSSL
      {"hmac-sha2-256 (tw_hmac, 16 KiB)", TW_HMAC_SHA256, EVP_sha256},
      {"hmac-sha2-512 (tw_hmac, 16 KiB)", TW_HMAC_SHA512, EVP_sha512},
      {"hmac-sha1 (tw_hmac, 16 KiB)", TW_HMAC_SHA1, EVP_sha1},
#else
      {"hmac-sha2-256 (tw_hmac, 16 KiB)", TW_HMAC_SHA256},
      {"hmac-sha2-512 (tw_hmac, 16 KiB)", TW_HMAC_SHA512},
      {"hmac-sha1 (tw_hmac, 16 KiB)", TW_HMAC_SHA1},
#endif
  };
  const double mbulk = kBulk / 1e6;
  for (const auto &m : macs) {
    uint8_t tag[64];
    ours = rate([&] {
      tw_hmac_ctx c;
      tw_hmac_init(&c, m.hash, key, sizeof key);
      tw_hmac_update(&c, buf.data(), kBulk);
      tw_hmac_final(&c, tag);
      g_sink = tag[0];
    }, mbulk);
    theirs = 0;
#ifdef TW_HAVE_OPENSSL
    theirs = rate([&] {
      unsigned int n;
      HMAC(m.md(), key, sizeof key, buf.data(), kBulk, tag, &n);
      g_sink = tag[0];
    }, mbulk);
#endif
    row(m.name, "MB/s", ours, theirs);
  }
}

// --- AES ---------------------------------------------------------------------

#ifdef TW_HAVE_OPENSSL
// The reference rate of `step`, run on one OpenSSL encryption context set up
// for `cipher` with `key` and `iv` (iv may be null and set by each step).
template <class F>
double evp_rate(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, F step, double mb) {
  // The context and its key schedule are set up once outside the timing, as the tw_ contexts in
  // bench_aes are, so both sides are measured on the data alone.
  EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, cipher, nullptr, key, iv);
  double r = rate([&] { step(e); }, mb);
  EVP_CIPHER_CTX_free(e);
  return r;
}
#endif

void bench_aes() {
  std::vector<uint8_t> buf(kBulk, 0x33);
  const uint8_t key[32] = {9, 8, 7, 6, 5}, iv[16] = {1};
  const double mb = kBulk / 1e6;
  for (int bits : {128, 256}) {
    tw_aesctr_ctx c;
    tw_aesctr_init(&c, key, bits, iv);
    // The buffer is encrypted in place again and again. Its contents change with each call, but
    // the running time is what counts and the output is never checked.
    double ours = rate([&] { tw_aesctr_xor(&c, buf.data(), buf.size()); g_sink = buf[0]; }, mb);
    double theirs = 0;
#ifdef TW_HAVE_OPENSSL
    theirs = evp_rate(bits == 128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), key, iv, [&](EVP_CIPHER_CTX *e) {
      int n;
      EVP_EncryptUpdate(e, buf.data(), &n, buf.data(), (int)buf.size());
      g_sink = buf[0];
    }, mb);
#endif
    row(bits == 128 ? "AES-128-CTR (16 KiB)" : "AES-256-CTR (16 KiB)", "MB/s", ours, theirs);
  }
  for (int bits : {128, 256}) {
    tw_gcm_ctx g;
    tw_gcm_init(&g, key, bits, iv);
    // These four bytes are 16384 in big-endian order (0x4000), the length of the data that is
    // sealed with them.
    const uint8_t aad[4] = {0, 0, 0x40, 0};
    uint8_t tag[16];
    double ours = rate([&] {
      tw_gcm_seal(&g, aad, 4, buf.data(), buf.size(), tag);
      g_sink = tag[0];
    }, mb);
    double theirs = 0;
#ifdef TW_HAVE_OPENSSL
    theirs = evp_rate(bits == 128 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), key, nullptr, [&](EVP_CIPHER_CTX *e) {
      int n;
      // Only the IV is given, so the key and cipher from evp_rate stay in place. A GCM context
      // can't go on after its final call, so every message has to start with a new IV setting.
      EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(e, nullptr, &n, aad, 4);
      EVP_EncryptUpdate(e, buf.data(), &n, buf.data(), (int)buf.size());
      EVP_EncryptFinal_ex(e, tag, &n);
      // OpenSSL hands out the tag only after EVP_EncryptFinal_ex. That call writes no output of
      // its own in GCM, so passing tag to it as the output pointer does no harm.
      EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
      g_sink = tag[0];
    }, mb);
#endif
    row(bits == 128 ? "AES-128-GCM (16 KiB)" : "AES-256-GCM (16 KiB)", "MB/s", ours, theirs);
  }
  // The portable paths alone (what a CPU without the instructions runs).
  // GHASH: GCM's tag over 16 KiB of AAD with no data, so no AES but J0.
  for (unsigned hide : {TW_CPU_CLMUL, ~0u}) {
    // The features are hidden before the contexts below are initialised, so that the setup as well
    // as the data path runs without them. The first pass hides TW_CPU_CLMUL alone, the second
    // every feature bit.
    tw_cpu_hide(hide);
    tw_gcm_ctx g;
    tw_gcm_init(&g, key, 128, iv);
    uint8_t tag[16];
    double ghash = rate([&] {
      // The 16 KiB buffer goes in as additional data and the plaintext is null with length 0, so
      // the unit of 16 KiB per call still holds.
      tw_gcm_seal(&g, buf.data(), buf.size(), nullptr, 0, tag);
      g_sink = tag[0];
    }, mb);
    if (hide == TW_CPU_CLMUL) {
      row("GHASH portable (16 KiB)", "MB/s", ghash, 0);
    } else {
      tw_aesctr_ctx c;
      tw_aesctr_init(&c, key, 128, iv);
      double aes = rate([&] { tw_aesctr_xor(&c, buf.data(), buf.size()); g_sink = buf[0]; }, mb);
      row("AES-128-CTR portable bitsliced (16 KiB)", "MB/s", aes, 0);
    }
  }
  // A mask of 0 hides nothing. Without this the groups that run after this one would be measured
  // with the CPU features still masked.
  tw_cpu_hide(0);
}

// --- chacha20-poly1305@openssh.com --------------------------------------------
//
// One packet: the 4-byte length under the header key (block counter 0), the
// Poly1305 key from block 0 of the main key, the payload from block 1, and the
// tag over the encrypted length and payload. The nonce is the sequence number.

void bench_chachapoly() {
  std::vector<uint8_t> pkt(4 + kBulk, 0x11);
  uint8_t k_main[32] = {1}, k_hdr[32] = {2}, tag[16];
  // The counter is shared by both measurements: the OpenSSL loop carries on from where ours
  // stopped, so no packet in the run repeats a nonce.
  uint64_t seq = 0;
  const double mb = kBulk / 1e6;
  double ours = rate([&] {
    uint8_t nonce[8], poly_key[32] = {0};
    // Writes the sequence number with the most significant byte first. For seq = 258 the last two
    // bytes are 1 and 2, the others 0.
    for (int i = 0; i < 8; i++) nonce[i] = (uint8_t)(seq >> (56 - 8 * i));
    crypto_stream_chacha20_xor_ic(pkt.data(), pkt.data(), 4, nonce, 0, k_hdr);
    // XORing the keystream into 32 zero bytes leaves the keystream itself, which is the one-time
    // key. The array must therefore be zero again for each packet, as its initialiser inside the
    // step makes sure.
    crypto_stream_chacha20_xor_ic(poly_key, poly_key, 32, nonce, 0, k_main);
    crypto_stream_chacha20_xor_ic(pkt.data() + 4, pkt.data() + 4, kBulk, nonce, 1, k_main);
    // Runs last because the tag covers the length and payload in their encrypted form.
    crypto_onetimeauth_poly1305(tag, pkt.data(), pkt.size(), poly_key);
    seq++;
    g_sink = tag[0];
  }, mb);
  double theirs = 0;
#ifdef TW_HAVE_OPENSSL
  EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX *mc = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // If POLY1305 can't be fetched there is no context, theirs stays 0 and the row is printed
  // without a reference. The free calls below accept null.
  if (mc) {
    theirs = rate([&] {
      // OpenSSL's 16-byte ChaCha20 IV is the 64-bit counter then the 64-bit
      // nonce, both little-endian state words.
      uint8_t ivb[16] = {0}, poly_key[32] = {0};
      for (int i = 0; i < 8; i++) ivb[8 + i] = (uint8_t)(seq >> (56 - 8 * i));
      int n;
      EVP_EncryptInit_ex(e, EVP_chacha20(), nullptr, k_hdr, ivb);
      EVP_EncryptUpdate(e, pkt.data(), &n, pkt.data(), 4);
      EVP_EncryptInit_ex(e, EVP_chacha20(), nullptr, k_main, ivb);
      EVP_EncryptUpdate(e, poly_key, &n, poly_key, 32);
      // The counter is little-endian, so setting its first byte to 1 selects block 1. Block 0 has
      // just been used for the Poly1305 key.
      ivb[0] = 1;
      EVP_EncryptInit_ex(e, EVP_chacha20(), nullptr, k_main, ivb);
      EVP_EncryptUpdate(e, pkt.data() + 4, &n, pkt.data() + 4, (int)kBulk);
      EVP_MAC_init(mc, poly_key, 32, nullptr);
      EVP_MAC_update(mc, pkt.data(), pkt.size());
      size_t tl;
      EVP_MAC_final(mc, tag, &tl, sizeof tag);
      seq++;
      g_sink = tag[0];
    }, mb);
  }
  // None of these objects is needed after the loop. The MAC context holds its own reference to the
  // algorithm, so the two can be released one after the other.
  EVP_MAC_CTX_free(mc);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(e);
#endif
  row("chacha20-poly1305@openssh (16 KiB)", "MB/s", ours, theirs);
}

// --- modular exponentiation ------------------------------------------------------

void bench_modexp() {
  // Four combinations are run: each modulus size with a 256-bit and a 512-bit exponent. The inputs
  // come from fixed formulas, so every run measures the same numbers.
  for (int bits : {2048, 4096}) {
    for (int ebits : {256, 512}) {
      std::vector<uint8_t> m(bits / 8), b(bits / 8), e(ebits / 8);
      for (size_t i = 0; i < m.size(); i++) m[i] = (uint8_t)(i * 131 + 7);
      // The top bit gives the modulus its full length: the first byte goes from 0x07 to 0x87. The
      // low bit makes it odd, which Montgomery arithmetic requires.
      m[0] |= 0x80;
      m.back() |= 1;
      b = m;
      // The base is a copy of the modulus with a smaller first byte, 0x12 against 0x87, so it is
      // below the modulus and needs no reduction first.
      b[0] = 0x12;
      for (size_t i = 0; i < e.size(); i++) e[i] = (uint8_t)(i * 29 + 3);
      // Sets the top bit so that the exponent really has ebits bits: its first byte goes from 0x03
      // to 0x83.
      e[0] |= 0x80;
      tw_bn M, B, E, R;
      tw_bn_from_bytes(&M, m.data(), m.size());
      tw_bn_from_bytes(&B, b.data(), b.size());
      tw_bn_from_bytes(&E, e.data(), e.size());
      double ours = rate([&] { tw_bn_modexp(&R, &B, &E, &M); g_sink = (uint8_t)R.v[0]; }, 1);
      double theirs = 0;
#ifdef TW_HAVE_OPENSSL
      BN_CTX *ctx = BN_CTX_new();
      BIGNUM *om = BN_bin2bn(m.data(), (int)m.size(), nullptr);
      BIGNUM *ob = BN_bin2bn(b.data(), (int)b.size(), nullptr);
      BIGNUM *oe = BN_bin2bn(e.data(), (int)e.size(), nullptr);
      BIGNUM *orr = BN_new();
      BN_MONT_CTX *mont = BN_MONT_CTX_new();
      // The Montgomery values are worked out once here and passed in, so OpenSSL's figure does not
      // include that setup.
      BN_MONT_CTX_set(mont, om, ctx);
      theirs = rate([&] { BN_mod_exp_mont_consttime(orr, ob, oe, om, ctx, mont); }, 1);
      // Same answer from both, as a sanity check of the figures.
      std::vector<uint8_t> a1(m.size()), a2(m.size());
      // Compares what the last timed call on each side left behind. Both numbers are written at
      // the full width of the modulus, so a result with leading zero bytes still compares equal.
      tw_bn_to_bytes(&R, a1.data(), a1.size());
      BN_bn2binpad(orr, a2.data(), (int)a2.size());
      if (a1 != a2) printf("!! modexp results differ\n");
      BN_MONT_CTX_free(mont);
      BN_free(orr);
      BN_free(oe);
      BN_free(ob);
      BN_free(om);
      BN_CTX_free(ctx);
#endif
      char name[64];
      snprintf(name, sizeof name, "modexp %d-bit, %d-bit exponent (CT)", bits, ebits);
      row(name, "ops/s", ours, theirs);
    }
  }
}

// --- RSA ----------------------------------------------------------------------------

struct rsa_key {
  // Big-endian byte strings. The primes and iqmp stay empty unless the OpenSSL block in bench_rsa
  // fills them, and that emptiness later selects signing without CRT.
  std::vector<uint8_t> n, e, d, p, q, iqmp, pkcs8;
};

bool load_rsa(int bits, rsa_key *k) {
  // The path is built from the source directory set at compile time. When the file is absent
  // load_rsa returns false and bench_rsa skips that key size.
  std::string path = std::string(TW_SOURCE_DIR) + "/../shared/testvectors/wycheproof/rsa_pkcs1_" +
                     std::to_string(bits) + "_sig_gen_test.json";
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  char tmp[65536];
  size_t r;
  while ((r = fread(tmp, 1, sizeof tmp, f)) > 0) text.append(tmp, r);
  fclose(f);
  tw_json::Document doc;
  if (!tw_json::parse(text.c_str(), doc, true)) return false;
  const tw_json::Value *groups = tw_json::member(doc, "testGroups");
  if (!groups || !groups->IsArray()) return false;
  for (const auto &g : groups->GetArray()) {
    const tw_json::Value *sha = tw_json::member(g, "sha");
    // Groups for other hashes are passed over. The first SHA-256 group decides the outcome: if it
    // lacks either key form the function fails and looks no further.
    if (!sha || !sha->IsString() || strcmp(sha->GetString(), "SHA-256") != 0) continue;
    const tw_json::Value *pk = tw_json::member(g, "privateKey");
    const tw_json::Value *p8 = tw_json::member(g, "privateKeyPkcs8");
    if (!pk || !p8) return false;
    auto hexof = [](const tw_json::Value *v) {
      // A member that is missing or not a string gives an empty vector, so the check of n and d at
      // the end is enough to refuse an incomplete key.
      return v && v->IsString() ? unhex(v->GetString(), v->GetStringLength()) : std::vector<uint8_t>();
    };
    k->n = hexof(tw_json::member(*pk, "modulus"));
    k->e = hexof(tw_json::member(*pk, "publicExponent"));
    k->d = hexof(tw_json::member(*pk, "privateExponent"));
    k->pkcs8 = hexof(p8);
    return !k->n.empty() && !k->d.empty();
  }
  return false;
}

void bench_rsa() {
  const uint8_t msg[32] = {'h', 'a', 's', 'h'};
  for (int bits : {2048, 4096}) {
    rsa_key k;
    if (!load_rsa(bits, &k)) {
      printf("RSA-%d: key not found in the test vectors, skipped\n", bits);
      continue;
    }
#ifdef TW_HAVE_OPENSSL
    // The test vectors carry n, e, d; the primes and q^-1 mod p (which an
    // OpenSSH key file has) come out of the PKCS#8 form.
    {
      // d2i_AutoPrivateKey moves the pointer it is given past what it has read, so it gets a copy
      // and not the vector's own pointer.
      const unsigned char *pp = k.pkcs8.data();
      EVP_PKEY *pk = d2i_AutoPrivateKey(nullptr, &pp, (long)k.pkcs8.size());
      auto get = [&](const char *name, std::vector<uint8_t> *out) {
        // Starting from null makes OpenSSL allocate the number, which this lambda then owns and
        // frees. If the key did not parse or has no such value, the vector stays empty and BN_free
        // gets null.
        BIGNUM *b = nullptr;
        if (pk && EVP_PKEY_get_bn_param(pk, name, &b) == 1) {
          out->resize((size_t)BN_num_bytes(b));
          BN_bn2bin(b, out->data());
        }
        BN_free(b);
      };
      get(OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p);
      get(OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q);
      get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.iqmp);
      EVP_PKEY_free(pk);
    }
#endif
    // All three values are needed for CRT signing. Without OpenSSL none of them is filled, so the
    // key is passed with null pointers and zero lengths, and the row is labelled "no CRT".
    const bool crt = !k.p.empty() && !k.q.empty() && !k.iqmp.empty();
    // Holds bare pointers into the vectors of k, so k must outlive it and its vectors must not be
    // resized while it is in use.
    const tw_rsa_key rk{k.n.data(), k.e.data(), k.d.data(),
                         crt ? k.p.data() : nullptr, crt ? k.q.data() : nullptr,
                         crt ? k.iqmp.data() : nullptr,
                         k.n.size(), k.e.size(), k.d.size(), k.p.size(), k.q.size(), k.iqmp.size()};
    uint8_t sig[1024];
    // Signed once before the timing: the verify loops of both sides need a valid signature, and
    // the OpenSSL signature is compared with it below.
    int slen = tw_rsa_sign(&rk, 256, msg, sizeof msg, sig);
    double v_ours = rate([&] {
      g_sink = (uint8_t)tw_rsa_verify(k.n.data(), k.n.size(), k.e.data(), k.e.size(), 256, msg,
                                      sizeof msg, sig, (size_t)slen);
    }, 1);
    double old = g_secs;
    // With the default this makes 1.5 s, or 0.3 s per slice. The old value goes back right after
    // our signing, so the other measurements keep the normal budget.
    g_secs = old * 3;  // signing is slow: take a few samples
    double s_ours = rate([&] {
      g_sink = (uint8_t)tw_rsa_sign(&rk, 256, msg, sizeof msg, sig);
    }, 1);
    g_secs = old;
    double v_theirs = 0, s_theirs = 0;
#ifdef TW_HAVE_OPENSSL
    const unsigned char *p = k.pkcs8.data();
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, (long)k.pkcs8.size());
    if (key) {
      EVP_MD_CTX *md = EVP_MD_CTX_new();
      uint8_t osig[1024];
      size_t olen = sizeof osig;
      EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
      EVP_DigestSign(md, osig, &olen, msg, sizeof msg);
      // PKCS#1 v1.5 signatures have no random part, so the same key and message must give the same
      // bytes on both sides. The lengths are compared first, so that memcmp runs only over equal
      // sizes.
      if (olen != (size_t)slen || memcmp(osig, sig, olen) != 0) printf("!! RSA signatures differ\n");
      s_theirs = rate([&] {
        // The length is the buffer's capacity on the way in and the signature's size on the way
        // out, so it is set again for every call.
        size_t l = sizeof osig;
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, osig, &l, msg, sizeof msg);
      }, 1);
      v_theirs = rate([&] {
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
        g_sink = (uint8_t)EVP_DigestVerify(md, sig, (size_t)slen, msg, sizeof msg);
      }, 1);
      EVP_MD_CTX_free(md);
      EVP_PKEY_free(key);
    }
#endif
    char name[64];
    snprintf(name, sizeof name, "RSA-%d verify (e=65537)", bits);
    row(name, "ops/s", v_ours, v_theirs);
    snprintf(name, sizeof name, "RSA-%d sign (%s, checked)", bits, crt ? "CRT" : "no CRT");
    row(name, "ops/s", s_ours, s_theirs);
  }
}

// --- bcrypt_pbkdf -----------------------------------------------------------------

void bench_bcrypt() {
  const char pass[] = "correct horse battery staple";
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t key[48];
  // 48 bytes: an aes256-ctr key and counter, as an encrypted key file needs.
  double ours = rate([&] {
    // strlen leaves the terminating zero out of the passphrase. The last argument is the number of
    // rounds, and the cost grows in proportion to it.
    bcrypt_pbkdf(pass, strlen(pass), salt, sizeof salt, key, sizeof key, 16);
    g_sink = key[0];
  }, 1);
  row("bcrypt_pbkdf, 16 rounds, 48-byte key", "ops/s", ours, 0);
}

// --- the NIST curves ------------------------------------------------------------------

#ifdef TW_HAVE_OPENSSL
// OpenSSL's ECDH, ECDSA signing and verification of one digest on a curve.
struct ossl_ec {
  // Owns the keys and contexts through raw pointers and frees them in the destructor, so an object
  // must not be copied: both copies would free the same pointers.
  EVP_PKEY *key = nullptr, *peer = nullptr;
  EVP_PKEY_CTX *derive = nullptr, *sign = nullptr, *verify = nullptr;
  std::vector<uint8_t> sig;
  explicit ossl_ec(const char *group) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
    peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
    // Each operation has a context of its own, initialised once here, so the timed calls reuse it
    // and do not pay for the setup. Signing and verifying share one key, which is why the
    // signature made in bench_ec verifies.
    derive = EVP_PKEY_CTX_new(key, nullptr);
    sign = EVP_PKEY_CTX_new(key, nullptr);
    verify = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_derive_init(derive);
    EVP_PKEY_derive_set_peer(derive, peer);
    EVP_PKEY_sign_init(sign);
    EVP_PKEY_verify_init(verify);
  }
  ~ossl_ec() {
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_CTX_free(sign);
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(key);
    EVP_PKEY_free(peer);
  }
  // Only tells whether the objects were created. bench_ec checks it before any use and otherwise
  // leaves the reference figures at 0.
  bool ok() const { return key && peer && derive && sign && verify; }
};
#endif

void bench_ec() {
  const struct {
    tw_ec_curve curve;
    const char *label, *group;
    size_t dlen;
  } curves[] = {{TW_EC_P256, "P-256", "P-256", 32}, {TW_EC_P384, "P-384", "P-384", 48},
                {TW_EC_P521, "P-521", "P-521", 64}};
  for (const auto &c : curves) {
    // The field size and the point length depend on the curve, while the arrays below have room
    // for the largest one. The calls therefore pass fb and pl, not the array sizes.
    const size_t fb = tw_ec_bytes(c.curve), pl = tw_ec_point_len(c.curve);
    uint8_t d[TW_EC_BYTES_MAX], q[TW_EC_POINT_MAX], pd[TW_EC_BYTES_MAX], peer[TW_EC_POINT_MAX];
    uint8_t x[TW_EC_BYTES_MAX], r[TW_EC_BYTES_MAX], sg[TW_EC_BYTES_MAX], digest[64] = {7, 1, 2};
    // A failed key generation leaves the whole function, so the remaining curves are not measured
    // either.
    if (tw_ec_keygen(c.curve, d, q) != 0 || tw_ec_keygen(c.curve, pd, peer) != 0) return;
    // Fills r and sg with a valid signature of the digest. The signing loop later overwrites them
    // with newer ones for the same key and digest, so the verify loop still gets a valid pair.
    tw_ecdsa_sign(c.curve, d, fb, digest, c.dlen, r, sg);
    const double ecdh = rate([&] { g_sink = (uint8_t)tw_ecdh(c.curve, d, fb, peer, pl, x); }, 1);
    const double keygen = rate([&] { g_sink = (uint8_t)tw_ec_keygen(c.curve, pd, x); }, 1);
    const double sign = rate([&] { g_sink = (uint8_t)tw_ecdsa_sign(c.curve, d, fb, digest, c.dlen, r, sg); }, 1);
    const double verify =
        rate([&] { g_sink = (uint8_t)tw_ecdsa_verify(c.curve, q, pl, digest, c.dlen, r, fb, sg, fb); }, 1);
    double o_ecdh = 0, o_keygen = 0, o_sign = 0, o_verify = 0;
#ifdef TW_HAVE_OPENSSL
    ossl_ec o(c.group);
    if (o.ok()) {
      uint8_t secret[TW_EC_BYTES_MAX];
      o_ecdh = rate([&] {
        // In and out value: the buffer's room before the call, the secret's length after it. It
        // therefore starts afresh each time.
        size_t n = sizeof secret;
        g_sink = (uint8_t)EVP_PKEY_derive(o.derive, secret, &n);
      }, 1);
      o_keygen = rate([&] {
        EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.group);
        EVP_PKEY_free(k);
      }, 1);
      // Room for any of the three curves: a DER signature takes at most 139 bytes on P-521.
      o.sig.resize(256);
      size_t slen = o.sig.size();
      EVP_PKEY_sign(o.sign, o.sig.data(), &slen, digest, c.dlen);
      // The DER form varies in length from one signature to the next, so the vector is cut to the
      // real size, which the verify loop passes on.
      o.sig.resize(slen);
      o_sign = rate([&] {
        uint8_t der[256];
        size_t n = sizeof der;
        g_sink = (uint8_t)EVP_PKEY_sign(o.sign, der, &n, digest, c.dlen);
      }, 1);
      o_verify = rate([&] { g_sink = (uint8_t)EVP_PKEY_verify(o.verify, o.sig.data(), o.sig.size(), digest, c.dlen); },
                      1);
    }
#endif
    const std::string l = c.label;
    row((l + " ECDH (point check + x of d*Q)").c_str(), "ops/s", ecdh, o_ecdh);
    row((l + " key generation").c_str(), "ops/s", keygen, o_keygen);
    row((l + " ECDSA sign").c_str(), "ops/s", sign, o_sign);
    row((l + " ECDSA verify").c_str(), "ops/s", verify, o_verify);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // atof gives 0 for text that is not a number, so such an argument, like zero or a negative one,
  // leaves the default of 0.5 s.
  if (argc > 1) g_secs = atof(argv[1]) > 0 ? atof(argv[1]) : g_secs;
  // The chacha20-poly1305 group calls libsodium directly, so the library has to be initialised
  // before any group runs.
  if (tw_sodium_ready() != 0) {
    fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }
#ifdef TW_HAVE_OPENSSL
  printf("%-40s %12s %12s %-6s  %s\n", "primitive", "ours", "OpenSSL", "unit", "speed ours/OpenSSL");
#else
  printf("%-40s %12s  (built without OpenSSL: no reference figures)\n", "primitive", "ours");
#endif
  // A second argument names the groups to run ("bn,rsa"); all by default.
  const char *only = argc > 2 ? argv[2] : nullptr;
  // A group runs when its name occurs anywhere in the second argument, and always in the order of
  // this table. "bench_crypto 1 bn,rsa" runs two groups at 1 s per measurement; a name that
  // matches nothing runs none, and the exit code is still 0.
  const struct {
    const char *name;
    void (*run)();
  } groups[] = {{"hash", bench_hashes}, {"aes", bench_aes},   {"chacha", bench_chachapoly},
                {"bn", bench_modexp},   {"rsa", bench_rsa},   {"bcrypt", bench_bcrypt},
                {"ec", bench_ec}};
  for (const auto &g : groups)
    if (!only || strstr(only, g.name)) g.run();
  return 0;
}
