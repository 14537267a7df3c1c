// Time of twsshc_connect (TCP, versions, key exchange, host-key check, new
// keys) against a local OpenSSH sshd for each key exchange and host key,
// beside a full OpenSSH client login running `true` in the same run as a
// ceiling, and the time of the Diffie-Hellman group 16 exponentiation alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ssh/client_state.h"
// The test sshd fixture: one implementation for tests and benchmarks.
#include "../tests/support/sshd_fixture.h"
#include "../tests/support/sshd_fixture.cpp"

namespace {

// The client record this program drives, kept from one run to the next.
client_state &C = *twsshc_new();

}  // namespace

#ifdef TW_HAVE_OPENSSL
#include <openssl/bn.h>
#endif

namespace {

using clk = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system time during a run cannot distort a
// sample.
double ms_since(clk::time_point t0) {
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

struct stats {
  double median, min;
};

// Takes the samples by value because it sorts them. The median is the element at size / 2, so ten
// samples give the sixth smallest, not a mean of the middle two. An empty vector would be read out
// of bounds: callers pass at least one sample.
stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

// Both libraries get the same modulus, base and random exponent, so their two printed lines
// compare directly.
void bench_modexp() {
  uint8_t pb[512];
  // Two hex digits make one byte: byte 0 comes from characters 0 and 1, byte 511 from 1022 and
  // 1023.
  for (int i = 0; i < 512; i++) pb[i] = uint8_t(std::stoi(std::string(modp_group16_hex + 2 * i, 2), nullptr, 16));
  tw_bn p{}, g{}, x{}, r{};
  tw_bn_from_bytes(&p, pb, sizeof pb);
  tw_bn_set_u32(&g, 2);
  uint8_t xb[64];
  tw_random(xb, sizeof xb);
  // Keeps the leading byte nonzero. BN_bin2bn reads big-endian, so the exponent there has at least
  // 505 bits and no run gets a much shorter one by chance.
  xb[0] |= 1;
  tw_bn_from_bytes(&x, xb, sizeof xb);
  std::vector<double> t;
  for (int i = 0; i < 10; i++) {
    auto t0 = clk::now();
    tw_bn_modexp(&r, &g, &x, &p);
    t.push_back(ms_since(t0));
  }
  stats s = summarize(t);
  printf("dh group16 2^x mod p (512-bit x), tw_bn_modexp: median %.2f ms, min %.2f ms\n", s.median, s.min);
#ifdef TW_HAVE_OPENSSL
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bp = BN_bin2bn(pb, sizeof pb, nullptr), *bx = BN_bin2bn(xb, sizeof xb, nullptr), *bg = BN_new(),
         *br = BN_new();
  BN_set_word(bg, 2);
  // The vector is reused; without this the first library's samples would mix into the second's
  // median.
  t.clear();
  for (int i = 0; i < 10; i++) {
    auto t0 = clk::now();
    // With no Montgomery context passed in, each call builds its own, and that set-up is part of
    // the time.
    BN_mod_exp_mont_consttime(br, bg, bx, bp, ctx, nullptr);
    t.push_back(ms_since(t0));
  }
  s = summarize(t);
  printf("dh group16 2^x mod p (512-bit x), OpenSSL consttime: median %.2f ms, min %.2f ms\n", s.median, s.min);
  BN_free(bp);
  BN_free(bx);
  BN_free(bg);
  BN_free(br);
  BN_CTX_free(ctx);
#endif
}

struct bench_case {
  const char* label;
  const char* kex;
  const char* hostkey_type;
  // 0 in the ed25519 rows, whose keys have one fixed size.
  int bits;
  const char* hostkey_alg;
};

// Runs one case against its own sshd. The rounds must be at least 1, as the summary of our times
// needs a sample.
void bench_connect(const bench_case& b, const std::string& user_key, const std::string& pub, int rounds) {
  sshd_options o;
  o.kex = b.kex;
  o.hostkey_type = b.hostkey_type;
  o.hostkey_bits = b.bits;
  o.hostkey_algs = b.hostkey_alg;
  o.authorized_keys = pub;
  o.log_level = "ERROR";
  // Our connections end before any login, and sshd limits how many unauthenticated ones may be
  // open at once; the default could refuse some of these quick rounds.
  o.extra.push_back("MaxStartups 100");
  sshd_server srv;
  if (!srv.start(o)) {
    printf("%-28s sshd failed: %s\n", b.label, srv.error().c_str());
    return;
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; i++) {
    auto t0 = clk::now();
    int rc = twsshc_connect(&C, "127.0.0.1", srv.port(), nullptr, 30000);
    // Read before the disconnect, so teardown is not counted.
    double ms = ms_since(t0);
    twsshc_disconnect(&C);
    if (rc != 0) {
      printf("%-28s connect failed: %s\n", b.label, twsshc_last_error(&C));
      return;
    }
    ours.push_back(ms);
  }
  if (!user_key.empty()) {
    // The user's own ssh configuration is ignored, prompts are off, and no host key is remembered,
    // since each case starts another server on this address.
    std::string cmd = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                      "-o LogLevel=ERROR -o KexAlgorithms=" +
                      std::string(b.kex) + " -o HostKeyAlgorithms=" + b.hostkey_alg + " -i " + user_key + " -p " +
                      std::to_string(srv.port()) + " root@127.0.0.1 true </dev/null >/dev/null 2>&1";
    for (int i = 0; i < rounds; i++) {
      int st = 0;
      auto t0 = clk::now();
      sshd_run(cmd, &st);
      double ms = ms_since(t0);
      // A failed login ends the loop untimed; if the first one fails, the line shows n/a.
      if (st != 0) break;
      theirs.push_back(ms);
    }
  }
  stats s = summarize(ours);
  printf("%-28s twsshc_connect median %7.2f ms (min %7.2f)", b.label, s.median, s.min);
  if (!theirs.empty()) {
    stats t = summarize(theirs);
    printf("   ssh login+true median %7.2f ms (min %7.2f)", t.median, t.min);
  } else {
    printf("   ssh login+true: n/a");
  }
  printf("   [%d rounds]\n", rounds);
}

}  // namespace

int main() {
  bench_modexp();
  // Without a usable sshd the program still exits with 0, after the exponentiation figures.
  std::string why = sshd_unavailable_reason();
  if (!why.empty()) {
    printf("connect benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  // A writable array, because mkdtemp replaces the X characters in place. If it fails, the key
  // stays empty and only the ssh comparison drops out.
  char tmpl[] = "/tmp/tw-bench-key-XXXXXX";
  std::string dir = mkdtemp(tmpl) ? tmpl : "";
  std::string pub, key;
  if (!dir.empty()) key = sshd_make_user_key(dir, &pub);
  // The first six rows vary the key exchange under one host key type, the next four vary the RSA
  // size or hash under curve25519, and the last three pair each NIST curve with itself.
  const bench_case cases[] = {
      {"curve25519-sha256/ed25519", "curve25519-sha256", "ed25519", 0, "ssh-ed25519"},
      {"curve25519@libssh/ed25519", "curve25519-sha256@libssh.org", "ed25519", 0, "ssh-ed25519"},
      {"dh-group14-sha256/ed25519", "diffie-hellman-group14-sha256", "ed25519", 0, "ssh-ed25519"},
      {"dh-group16-sha512/ed25519", "diffie-hellman-group16-sha512", "ed25519", 0, "ssh-ed25519"},
      {"dh-group18-sha512/ed25519", "diffie-hellman-group18-sha512", "ed25519", 0, "ssh-ed25519"},
      {"dh-gex-sha256/ed25519", "diffie-hellman-group-exchange-sha256", "ed25519", 0, "ssh-ed25519"},
      {"curve25519/rsa2048-sha512", "curve25519-sha256", "rsa", 2048, "rsa-sha2-512"},
      {"curve25519/rsa4096-sha512", "curve25519-sha256", "rsa", 4096, "rsa-sha2-512"},
      {"curve25519/rsa8192-sha512", "curve25519-sha256", "rsa", 8192, "rsa-sha2-512"},
      {"curve25519/rsa8192-sha256", "curve25519-sha256", "rsa", 8192, "rsa-sha2-256"},
      {"ecdh-p256/ecdsa-p256", "ecdh-sha2-nistp256", "ecdsa", 256, "ecdsa-sha2-nistp256"},
      {"ecdh-p384/ecdsa-p384", "ecdh-sha2-nistp384", "ecdsa", 384, "ecdsa-sha2-nistp384"},
      {"ecdh-p521/ecdsa-p521", "ecdh-sha2-nistp521", "ecdsa", 521, "ecdsa-sha2-nistp521"},
  };
  // The first NIST-curve connection sets up the curve's fixed-base table
  // once per process; rounds are medians, so that one-time cost stays out.
  for (const bench_case& b : cases) bench_connect(b, key, pub, 20);
  // Comes after the last case, because every ssh login reads the private key from this folder.
  if (!dir.empty()) sshd_run("rm -rf '" + dir + "'");
  return 0;
}
