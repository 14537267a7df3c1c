// The constant-time check: the workloads below mark keys and secret inputs
// undefined for valgrind's memcheck, which then reports every conditional
// jump and every memory address computed from them. The parent test runs
// this same program under valgrind on the workloads, once per crypto path,
// and fails on any such report. Outputs that are public (ciphertext, tags,
// signatures) are marked defined again before the program looks at them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/crypto_pbe.h"
#include "crypto/crypto_cpu.h"
#include "crypto/crypto_ec.h"
#include "crypto/crypto_mont.h"
#include "crypto_paths.h"
#include "tw_vectors.h"

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TW_HAVE_MEMCHECK 1
#endif
#endif

namespace {

using bytes = std::vector<uint8_t>;

#ifdef TW_HAVE_MEMCHECK
void secret(const void *p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void make_public(const void *p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }
#else
void secret(const void *, size_t) {}
void make_public(const void *, size_t) {}
#endif

bool is_child() {
  const char *s = getenv("TW_CT_CHILD");
  return s && strcmp(s, "1") == 0;
}

// Uses a public value, so that the compiler keeps the work that made it.
volatile uint8_t g_sink;
void consume(const uint8_t *p, size_t n) {
  make_public(p, n);
  uint8_t x = 0;
  for (size_t i = 0; i < n; i++) x ^= p[i];
  g_sink = x;
}

void run_aes_gcm_sha() {
  for (int bits : {128, 256}) {
    uint8_t key[32], iv[16] = {1, 2, 3}, data[100];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 7 + bits);
    for (int i = 0; i < 100; i++) data[i] = (uint8_t)i;
    secret(key, sizeof key);
    secret(data, sizeof data);
    tw_aesctr_ctx ctr;
    tw_aesctr_init(&ctr, key, bits, iv);
    tw_aesctr_xor(&ctr, data, 37);  // a partial block, then whole blocks
    tw_aesctr_xor(&ctr, data + 37, sizeof data - 37);
    consume(data, sizeof data);

    secret(data, sizeof data);
    tw_gcm_ctx g;
    tw_gcm_init(&g, key, bits, iv);
    uint8_t aad[4] = {0, 0, 0, 100}, tag[16];
    tw_gcm_seal(&g, aad, sizeof aad, data, sizeof data, tag);
    consume(data, sizeof data);
    consume(tag, sizeof tag);
  }
  uint8_t mk[32] = {9}, msg[200] = {1}, out[32];
  secret(mk, sizeof mk);
  secret(msg, sizeof msg);
  tw_hmac256_ctx h;
  tw_hmac256_init(&h, mk, sizeof mk);
  tw_hmac256_update(&h, msg, sizeof msg);
  tw_hmac256_final(&h, out);
  consume(out, sizeof out);
}

// What encrypted key files take: the PEM key derivation and PBKDF2 over a
// secret passphrase, AES-CBC decryption and the padding check over secret
// data under a secret key.
void run_key_file_crypto() {
  uint8_t pass[16] = {'p', 'w'}, salt[8] = {1, 2, 3, 4, 5, 6, 7, 8}, key[32];
  secret(pass, sizeof pass);
  ASSERT_EQ(tw_pem_bytes_to_key(reinterpret_cast<const char *>(pass), sizeof pass, salt, key, 32), 0);
  ASSERT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA1, pass, sizeof pass, salt, sizeof salt, 2, key, 32), 0);
  ASSERT_EQ(tw_pbkdf2(TW_PRF_HMAC_SHA256, pass, sizeof pass, salt, sizeof salt, 2, key, 32), 0);
  uint8_t iv[16] = {9}, data[48];
  for (int i = 0; i < 48; i++) data[i] = (uint8_t)(i * 5);
  secret(data, sizeof data);
  for (int bits : {128, 256}) {
    ASSERT_EQ(tw_aescbc_decrypt(key, bits, iv, data, sizeof data), 0);
    size_t n = 0;
    (void)tw_pkcs7_unpad(data, sizeof data, &n);
    consume(data, sizeof data);
    secret(data, sizeof data);
  }
}

// b^e mod the 2048-bit MODP prime with a secret base and exponent.
void run_modexp() {
  const char *g14 =
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
      "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
      "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
      "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
  bytes pb = tw_vectors::unhex(g14);
  tw_bn m;
  ASSERT_EQ(tw_bn_from_bytes(&m, pb.data(), pb.size()), 0);
  static tw_mont mm;
  ASSERT_EQ(tw_mont_init(&mm, m.v, m.n), 0);
  tw_limb b[TW_BN_LIMBS] = {}, e[TW_BN_LIMBS] = {}, r[TW_BN_LIMBS];
  for (int i = 0; i < m.n; i++) {
    b[i] = (tw_limb)(0x0123456789abcdefull * (uint64_t)(i + 1));
    e[i] = (tw_limb)(0xfedcba9876543210ull ^ (uint64_t)i);
  }
  b[m.n - 1] = 1;  // below m
  secret(b, sizeof b);
  secret(e, sizeof e);
  ASSERT_EQ(tw_mont_exp(r, b, e, 8, 512, &mm), 0);  // a DH-sized exponent
  consume(reinterpret_cast<uint8_t *>(r), sizeof(tw_limb) * (size_t)m.n);
}

// One RSA-2048 signature through p and q with every private part secret.
void run_rsa() {
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path("wycheproof/rsa_pkcs1_2048_sig_gen_test.json"), doc));
  const auto &g = tw_json::member(doc, "testGroups")->GetArray()[0];
  bool ok;
  bytes p8 = tw_vectors::hexmember(g, "privateKeyPkcs8", &ok);
  ASSERT_TRUE(ok);
  // RSAPrivateKey INTEGERs in the DER: version, n, e, d, p, q, dp, dq, qinv.
  std::vector<bytes> ints;
  size_t i = 0;
  auto hdr = [&](size_t *len) {
    i++;
    size_t l = p8[i++];
    if (l & 0x80) {
      size_t nb = l & 0x7f;
      l = 0;
      while (nb--) l = (l << 8) | p8[i++];
    }
    *len = l;
  };
  size_t len;
  hdr(&len);                // PrivateKeyInfo
  hdr(&len), i += len;      // version
  hdr(&len), i += len;      // algorithm
  hdr(&len);                // OCTET STRING
  hdr(&len);                // RSAPrivateKey
  for (int k = 0; k < 9; k++) {
    hdr(&len);
    ints.emplace_back(p8.begin() + (long)i, p8.begin() + (long)(i + len));
    i += len;
  }
  const bytes &n = ints[1], &e = ints[2], &d = ints[3], &p = ints[4], &q = ints[5], &u = ints[8];
  // The leading byte of each part stays public: the byte lengths are.
  secret(d.data() + 1, d.size() - 1);
  secret(p.data() + 1, p.size() - 1);
  secret(q.data() + 1, q.size() - 1);
  secret(u.data() + 1, u.size() - 1);
  const tw_rsa_key key{n.data(), e.data(), d.data(), p.data(), q.data(), u.data(),
                       n.size(), e.size(), d.size(), p.size(), q.size(), u.size()};
  const uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t sig[1024];
  int slen = tw_rsa_sign(&key, 256, msg, sizeof msg, sig);
  ASSERT_EQ(slen, 256);
  consume(sig, (size_t)slen);
}

// ECDH and ECDSA signing on each curve with the private key secret; the
// signing nonce, derived from it, is secret with it. The peer's point, the
// digest and the results are public.
void run_ec() {
  for (tw_ec_curve cv : {TW_EC_P256, TW_EC_P384, TW_EC_P521}) {
    const size_t fb = tw_ec_bytes(cv);
    uint8_t d[TW_EC_BYTES_MAX], q[TW_EC_POINT_MAX], peer_d[TW_EC_BYTES_MAX], peer[TW_EC_POINT_MAX];
    ASSERT_EQ(tw_ec_keygen(cv, peer_d, peer), 0);
    ASSERT_EQ(tw_ec_keygen(cv, d, q), 0);
    secret(d, fb);
    uint8_t x[TW_EC_BYTES_MAX];
    ASSERT_EQ(tw_ecdh(cv, d, fb, peer, tw_ec_point_len(cv), x), 0);
    consume(x, fb);
    uint8_t pub[TW_EC_POINT_MAX];
    ASSERT_EQ(tw_ec_public(cv, d, fb, pub), 0);
    consume(pub, tw_ec_point_len(cv));
    const uint8_t digest[64] = {1, 2, 3, 4};
    uint8_t r[TW_EC_BYTES_MAX], sg[TW_EC_BYTES_MAX];
    ASSERT_EQ(tw_ecdsa_sign(cv, d, fb, digest, cv == TW_EC_P384 ? 48 : cv == TW_EC_P256 ? 32 : 64, r, sg), 0);
    consume(r, fb);
    consume(sg, fb);
  }
}

// The workloads, once per path; run only inside the valgrind child.
TEST(ConstantTime, Workloads) {
  if (!is_child()) GTEST_SKIP() << "runs under valgrind from NoSecretDependentBranchOrIndex";
  // valgrind runs mulx/adcx/adox but leaves them out of its CPUID: the
  // parent hands over what the real CPU has, so that path is checked too.
  if (const char *as = getenv("TW_CT_ASSUME")) tw_cpu_assume((unsigned)strtoul(as, nullptr, 10));
  std::vector<unsigned> paths = crypto_paths();
  if (paths.back() != 0u) paths.push_back(0u);  // only assumed features
  for (unsigned hide : paths) {
    tw_cpu_hide(hide);
    fprintf(stderr, "constant-time workloads on the %s path\n", tw_cpu_path_name(tw_cpu_features()));
    run_aes_gcm_sha();
    run_key_file_crypto();
    run_modexp();
    run_rsa();
    run_ec();
  }
  tw_cpu_hide(0);
}

// A constant-time check that cannot run here is skipped, or, under CI=true,
// fails: a check that did not run proves nothing.
#define TW_CT_CANNOT_RUN(why)                                  \
  do {                                                         \
    if (tw_vectors::required()) FAIL() << "cannot run: " << why; \
    GTEST_SKIP() << why;                                       \
  } while (0)

TEST(ConstantTime, NoSecretDependentBranchOrIndex) {
  if (is_child()) GTEST_SKIP();
  const char *san = getenv("TW_SANITIZER_BUILD");
  if (san && strcmp(san, "1") == 0) GTEST_SKIP() << "valgrind does not run sanitizer builds";
#ifdef TW_CROSS_EMULATED
  GTEST_SKIP() << "the host's valgrind cannot run a program built for another architecture";
#endif
#ifndef TW_HAVE_MEMCHECK
  TW_CT_CANNOT_RUN("valgrind/memcheck.h not installed");
#endif
  if (system("valgrind --version >/dev/null 2>&1") != 0) TW_CT_CANNOT_RUN("valgrind not installed");
  TW_NEED_VECTORS();
  char self[4096];
  ssize_t l = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(l, 0);
  self[l] = 0;
  // Named by this process so that two checkouts testing at once do not share them.
  const std::string tag = std::to_string(getpid());
  const std::string log = testing::TempDir() + "tw_ct_valgrind." + tag + ".log";
  const std::string err = testing::TempDir() + "tw_ct_valgrind." + tag + ".err";
  const std::string assume = std::to_string(tw_cpu_detected() & TW_CPU_MULX);
  const std::string cmd = "TW_CT_CHILD=1 TW_CT_ASSUME=" + assume + std::string(" valgrind -q --error-exitcode=42 --log-file=") + log +
                          " '" + self + "' --gtest_filter=ConstantTime.Workloads >/dev/null 2>'" + err + "'";
  const int rc = system(cmd.c_str());
  auto slurp = [](const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "r")) {
      char buf[4096];
      size_t r;
      while ((r = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, r);
      fclose(f);
    }
    return s;
  };
  const std::string report = slurp(log), started = slurp(err);
  std::remove(log.c_str());
  std::remove(err.c_str());
  // A cross build run under qemu-user: the host's valgrind has no tool for
  // the program's architecture and says so before starting it.
  if (rc != 0 && started.find("failed to start tool") != std::string::npos)
    GTEST_SKIP() << "the host's valgrind does not run this architecture: " << started;
  EXPECT_EQ(rc, 0) << "memcheck saw secret-dependent branches or addresses:\n" << report;
}

}  // namespace
