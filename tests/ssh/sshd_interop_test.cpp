// The transport client against OpenSSH's sshd: every key exchange, host key
// and protection the client offers is negotiated for real, and the host-key
// fingerprint and pin behave as ssh-keygen and the caller expect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ssh/client_state.h"
#include "ssh_record.h"
#include "sshd_fixture.h"
#include "test_files.h"

namespace {

struct interop_case {
  const char* label;
  const char* kex;
  const char* hostkey_type;
  int bits;
  const char* hostkey_alg;
  const char* cipher;
  const char* mac;  // server MAC list; empty keeps the default
  const char* want_kex;  // as twsshc_negotiated(&C) names it
};

// The negotiated text names every algorithm exactly, the MAC of a CTR
// cipher included.
std::string want_neg(const interop_case& c) {
  std::string s = std::string("kex=") + c.want_kex + ",hostkey=" + c.hostkey_alg + ",c2s=" + c.cipher +
                  ",s2c=" + c.cipher;
  if (c.mac[0]) s += std::string(",mac_c2s=") + c.mac + ",mac_s2c=" + c.mac;
  return s;
}

// Asks for the "ssh-userauth" service and waits for the server's accept.
int service_roundtrip() {
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_SERVICE_REQUEST);
  wb_cstr(&b, "ssh-userauth");
  send_wbuf(&C, &b);
  wb_free(&b);
  uint64_t deadline = plat_now_ms() + 10000;
  while (!C.conn.svc_userauth) {
    if (C.conn.dead) return -3;
    if (plat_now_ms() >= deadline) return -10;
    int r = wait_pump(&C, "service");
    if (r != 0) return r;
  }
  return 0;
}

class SshdInterop : public ::testing::TestWithParam<interop_case> {
 protected:
  void TearDown() override { twsshc_disconnect(&C); }
};

TEST_P(SshdInterop, NegotiatesAndConnects) {
  const interop_case& k = GetParam();
  sshd_options o;
  o.kex = k.kex;
  o.hostkey_type = k.hostkey_type;
  o.hostkey_bits = k.bits;
  o.hostkey_algs = k.hostkey_alg;
  o.ciphers = k.cipher;
  if (k.mac[0]) o.macs = k.mac;
  sshd_server srv;
  TW_START_SSHD(srv, o);

  int rc = twsshc_connect(&C, "127.0.0.1", srv.port(), nullptr, 60000);
  ASSERT_EQ(rc, 0) << twsshc_last_error(&C) << "\n" << srv.log();
  EXPECT_EQ(twsshc_is_connected(&C), 1);
  EXPECT_EQ(std::string(twsshc_negotiated(&C)), want_neg(k));
  EXPECT_EQ(std::string(twsshc_host_fingerprint(&C)), srv.fingerprint());
  // This server speaks strict key exchange: sequence numbers restarted.
  EXPECT_EQ(C.conn.strict, 1);
  if (k.mac[0]) {
    EXPECT_STREQ(mac_name(C.conn.neg_mac[0]), k.mac);
    EXPECT_STREQ(mac_name(C.conn.neg_mac[1]), k.mac);
  }
  // A protected round trip in both directions: the server must decrypt our
  // SERVICE_REQUEST and we must authenticate and decrypt its answer.
  EXPECT_EQ(service_roundtrip(), 0) << twsshc_last_error(&C) << "\n" << srv.log();
  twsshc_disconnect(&C);
  EXPECT_EQ(twsshc_is_connected(&C), 0);
}

const interop_case kCases[] = {
    // every key exchange
    {"curve25519", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "chacha20-poly1305@openssh.com", "", "curve25519-sha256"},
    {"curve25519_libssh", "curve25519-sha256@libssh.org", "ed25519", 0, "ssh-ed25519", "chacha20-poly1305@openssh.com", "", "curve25519-sha256@libssh.org"},
    {"group14", "diffie-hellman-group14-sha256", "ed25519", 0, "ssh-ed25519", "aes128-gcm@openssh.com", "", "diffie-hellman-group14-sha256"},
    {"group16", "diffie-hellman-group16-sha512", "ed25519", 0, "ssh-ed25519", "aes256-gcm@openssh.com", "", "diffie-hellman-group16-sha512"},
    // every host key
    {"rsa2048_sha512", "curve25519-sha256", "rsa", 2048, "rsa-sha2-512", "chacha20-poly1305@openssh.com", "", "curve25519-sha256"},
    {"rsa2048_sha256", "curve25519-sha256", "rsa", 2048, "rsa-sha2-256", "chacha20-poly1305@openssh.com", "", "curve25519-sha256"},
    {"rsa4096_sha512", "curve25519-sha256", "rsa", 4096, "rsa-sha2-512", "chacha20-poly1305@openssh.com", "", "curve25519-sha256"},
    {"rsa4096_sha256", "diffie-hellman-group14-sha256", "rsa", 4096, "rsa-sha2-256", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", "diffie-hellman-group14-sha256"},
    {"rsa8192_sha512", "curve25519-sha256", "rsa", 8192, "rsa-sha2-512", "chacha20-poly1305@openssh.com", "", "curve25519-sha256"},
    {"rsa8192_sha256", "diffie-hellman-group16-sha512", "rsa", 8192, "rsa-sha2-256", "aes256-gcm@openssh.com", "", "diffie-hellman-group16-sha512"},
    // the NIST curves: each ECDH exchange, each ECDSA host key, and both together
    {"ecdh_p256", "ecdh-sha2-nistp256", "ed25519", 0, "ssh-ed25519", "aes128-gcm@openssh.com", "", "ecdh-sha2-nistp256"},
    {"ecdh_p384", "ecdh-sha2-nistp384", "ed25519", 0, "ssh-ed25519", "chacha20-poly1305@openssh.com", "", "ecdh-sha2-nistp384"},
    {"ecdh_p521", "ecdh-sha2-nistp521", "ed25519", 0, "ssh-ed25519", "aes256-ctr", "hmac-sha2-256-etm@openssh.com", "ecdh-sha2-nistp521"},
    {"ecdsa256", "curve25519-sha256", "ecdsa", 256, "ecdsa-sha2-nistp256", "chacha20-poly1305@openssh.com", "", "curve25519-sha256"},
    {"ecdsa384", "curve25519-sha256", "ecdsa", 384, "ecdsa-sha2-nistp384", "aes256-gcm@openssh.com", "", "curve25519-sha256"},
    {"ecdsa521", "diffie-hellman-group14-sha256", "ecdsa", 521, "ecdsa-sha2-nistp521", "chacha20-poly1305@openssh.com", "", "diffie-hellman-group14-sha256"},
    {"ecdh_p256_ecdsa256", "ecdh-sha2-nistp256", "ecdsa", 256, "ecdsa-sha2-nistp256", "chacha20-poly1305@openssh.com", "", "ecdh-sha2-nistp256"},
    {"ecdh_p521_ecdsa521", "ecdh-sha2-nistp521", "ecdsa", 521, "ecdsa-sha2-nistp521", "aes128-gcm@openssh.com", "", "ecdh-sha2-nistp521"},
    // every protection
    {"aes128gcm", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes128-gcm@openssh.com", "", "curve25519-sha256"},
    {"aes256gcm", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes256-gcm@openssh.com", "", "curve25519-sha256"},
    {"aes128ctr_etm", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", "curve25519-sha256"},
    {"aes128ctr_hmac", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "curve25519-sha256"},
    {"aes256ctr_etm", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes256-ctr", "hmac-sha2-256-etm@openssh.com", "curve25519-sha256"},
    {"aes256ctr_hmac", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes256-ctr", "hmac-sha2-256", "curve25519-sha256"},
    // what servers restricted to older or other algorithms speak
    {"gex256", "diffie-hellman-group-exchange-sha256", "ed25519", 0, "ssh-ed25519", "aes256-gcm@openssh.com", "", "diffie-hellman-group-exchange-sha256"},
    {"gex256_rsa", "diffie-hellman-group-exchange-sha256", "rsa", 2048, "rsa-sha2-256", "aes128-ctr", "hmac-sha1", "diffie-hellman-group-exchange-sha256"},
    {"group18", "diffie-hellman-group18-sha512", "ed25519", 0, "ssh-ed25519", "aes128-gcm@openssh.com", "", "diffie-hellman-group18-sha512"},
    {"aes192ctr", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes192-ctr", "hmac-sha2-256-etm@openssh.com", "curve25519-sha256"},
    {"hmac512_etm", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes128-ctr", "hmac-sha2-512-etm@openssh.com", "curve25519-sha256"},
    {"hmac512", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes256-ctr", "hmac-sha2-512", "curve25519-sha256"},
    {"hmac1_etm", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes128-ctr", "hmac-sha1-etm@openssh.com", "curve25519-sha256"},
    {"hmac1", "curve25519-sha256", "ed25519", 0, "ssh-ed25519", "aes192-ctr", "hmac-sha1", "curve25519-sha256"},
};

INSTANTIATE_TEST_SUITE_P(All, SshdInterop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<interop_case>& i) { return std::string(i.param.label); });

}  // namespace

namespace {

class SshdPin : public ::testing::Test {
 protected:
  void TearDown() override { twsshc_disconnect(&C); }
};

TEST_F(SshdPin, MatchingPinConnectsOtherPinRefused) {
  sshd_options o;
  sshd_server srv;
  TW_START_SSHD(srv, o);
  std::string fp = srv.fingerprint();
  ASSERT_EQ(fp.size(), 50u);

  ASSERT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port(), fp.c_str(), 20000), 0) << twsshc_last_error(&C);
  EXPECT_EQ(std::string(twsshc_host_fingerprint(&C)), fp);
  twsshc_disconnect(&C);

  std::string other = "SHA256:" + std::string(43, 'A');
  EXPECT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port(), other.c_str(), 20000), -4);
  EXPECT_EQ(std::string(twsshc_last_error(&C)),
            "HOSTKEY_CHANGED: pinned " + other + " but server presented " + fp);
  EXPECT_EQ(twsshc_is_connected(&C), 0);
  EXPECT_EQ(C.conn.s, -1);
  // The fingerprint of the refused key stays readable.
  EXPECT_EQ(std::string(twsshc_host_fingerprint(&C)), fp);
}

// The server starts a second key exchange after a few kilobytes; the client
// answers it while in use and keeps working under the new keys.
TEST_F(SshdPin, ServerInitiatedRekey) {
  // sshd rekeys only after login, so log in with a throw-away key.
  std::string pub, key;
  sshd_options o;
  o.extra.push_back("RekeyLimit 32K");
  sshd_server srv;
  // A folder of its own: two checkouts may run this test at the same time.
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-rekey-key"));
  std::string path = sshd_make_user_key(tmp.path(), &pub);
  ASSERT_FALSE(path.empty());
  key = sshd_run("cat " + path);
  tmp.remove();
  o.authorized_keys = pub;
  TW_START_SSHD(srv, o);
  ASSERT_EQ(twsshc_connect(&C, "127.0.0.1", srv.port(), nullptr, 20000), 0) << twsshc_last_error(&C);
  int arc = twsshc_auth_key(&C, "root", key.c_str(), nullptr);
  if (arc == -2 && std::string(twsshc_last_error(&C)) == "auth_key: not connected")
    TW_SKIP_UNLESS_SSHD(std::string("public-key login not available"));
  ASSERT_EQ(arc, 0) << twsshc_last_error(&C) << "\n" << srv.log();
  uint8_t sid[64];
  std::memcpy(sid, C.conn.session_id, sizeof sid);
  std::string filler(1000, 'x');
  uint64_t deadline = plat_now_ms() + 20000;
  while (C.conn.kex_count < 3 && !C.conn.dead && plat_now_ms() < deadline) {
    for (int i = 0; i < 8; i++) {
      wbuf b;
      wb_init(&b, 0);
      wb_u8(&b, MSG_IGNORE);
      wb_cstr(&b, filler.c_str());
      send_wbuf(&C, &b);
      wb_free(&b);
    }
    ASSERT_EQ(wait_pump(&C, "rekey"), 0) << twsshc_last_error(&C) << "\n" << srv.log();
  }
  ASSERT_GE(C.conn.kex_count, 3) << C.conn.why << "\n" << srv.log();
  EXPECT_EQ(std::memcmp(sid, C.conn.session_id, sizeof sid), 0);
  EXPECT_EQ(twsshc_is_connected(&C), 1);
}

}  // namespace
