// The SFTP client over SSH to OpenSSH's sshd through a fault-injecting relay
// on loopback: a server that falls silent right after its NEWKEYS must end
// the connect at the caller's TimeoutMs, and a byte flipped in the middle of
// a transfer must be reported as the MAC error it is, whichever call
// notices it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_relay.h"
#include "sshd_fixture.h"
#include "test_files.h"
#include "twsftpc.h"

namespace {

// Follows the server's stream through its plaintext part, up to and
// including its NEWKEYS, and stalls the relay's server side from there; or
// flips one bit of the server's byte at a given offset.
// Declared before the relay, so that the relay's thread has ended before
// the filter goes.
class server_fault {
 public:
  loopback_relay* relay = nullptr;
  bool stall_after_newkeys = false;
  long long flip_at = -1;
  bool stalled() const { return relay && relay->stall_down; }

  size_t operator()(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++, seen_++) {
      if (seen_ == flip_at) p[i] ^= 0x80;
      if (!stall_after_newkeys) continue;
      if (!version_done_) {
        version_done_ = p[i] == '\n';
        continue;
      }
      pkt_.push_back(p[i]);
      if (pkt_.size() < 6) continue;
      uint32_t L = uint32_t(pkt_[0]) << 24 | uint32_t(pkt_[1]) << 16 | uint32_t(pkt_[2]) << 8 | pkt_[3];
      if (pkt_.size() < 4 + size_t(L)) continue;
      const bool newkeys = pkt_[5] == 21;
      pkt_.clear();
      if (newkeys) {
        relay->stall_down = true;
        return i + 1;
      }
    }
    return n;
  }

 private:
  bool version_done_ = false;
  std::vector<uint8_t> pkt_;
  long long seen_ = 0;
};

class TransportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_SKIP_UNLESS_SSHD(sshd_unavailable_reason());
    twsftpc_use_ssh();
  }
  void TearDown() override { twsftpc_disconnect(); }
  static std::string key() { return tw_test::key_fixture("ed25519"); }
  static std::string pub() { return tw_test::key_fixture("ed25519.pub"); }
};

// Before the bound reached the login, this wait lasted 30 s; the relay hangs
// up after 8, which would have read "connection closed by peer".
TEST_F(TransportFaults, SilenceAfterNewkeysEndsAtTimeoutMs) {
  sshd_options o;
  o.authorized_keys = pub();
  sshd_server srv;
  TW_START_SSHD(srv, o);
  server_fault f;
  loopback_relay r;
  f.relay = &r;
  f.stall_after_newkeys = true;
  r.hang_up_after_stall_ms = 8000;
  ASSERT_TRUE(r.start(srv.port(), [&f](uint8_t* p, size_t n) { return f(p, n); }));
  std::string pem = key();
  int rc = twsftpc_connect("127.0.0.1", r.port(), "root", nullptr, nullptr, pem.c_str(), 3000);
  EXPECT_TRUE(f.stalled());
  EXPECT_EQ(rc, TWSFTPC_E_NETWORK);
  EXPECT_EQ(std::string(twsftpc_last_error()), "ssh auth: auth: timed out waiting for ssh-userauth");
}

// A byte flipped inside the encrypted stream of a read: whichever call of
// the client meets the dead transport first, the message names the MAC.
TEST_F(TransportFaults, FlippedByteMidTransferReadsAsMacError) {
  tw_test::temp_dir tmp;
  ASSERT_TRUE(tmp.make("tw-faults"));
  const std::string& dir = tmp.path();
  const std::string file = dir + "/data.bin";
  sshd_run("head -c 8388608 /dev/urandom > '" + file + "'");
  sshd_options o;
  o.authorized_keys = pub();
  o.ciphers = "aes128-gcm@openssh.com";
  sshd_server srv;
  TW_START_SSHD(srv, o);
  server_fault f;
  loopback_relay r;
  f.relay = &r;
  f.flip_at = 4 << 20;
  ASSERT_TRUE(r.start(srv.port(), [&f](uint8_t* p, size_t n) { return f(p, n); }));
  std::string pem = key();
  ASSERT_EQ(twsftpc_connect("127.0.0.1", r.port(), "root", nullptr, nullptr, pem.c_str(), 10000), 0)
      << twsftpc_last_error();
  int h = twsftpc_open(file.c_str());
  ASSERT_GT(h, 0) << twsftpc_last_error();
  std::vector<char> buf(1 << 20);
  long long off = 0;
  int n = 0;
  while ((n = twsftpc_read_at(h, off, buf.data(), int(buf.size()))) > 0) off += n;
  EXPECT_LT(n, 0) << "the corrupted stream must not read to the end";
  EXPECT_LT(off, 8 << 20);
  std::string err = twsftpc_last_error();
  EXPECT_NE(err.find("MAC error"), std::string::npos) << err;
  // The failure is the received stream's, even when a request's write was
  // the call that met it.
  EXPECT_EQ(err.rfind("channel read: ", 0), 0u) << err;
  EXPECT_EQ(err.find("channel write"), std::string::npos) << err;
  twsftpc_disconnect();
}

}  // namespace
