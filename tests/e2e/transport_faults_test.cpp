// The SFTP client over SSH to OpenSSH's sshd through a fault-injecting relay
// on loopback: a server that falls silent right after its NEWKEYS must end
// the connect at the caller's TimeoutMs, and a byte flipped in the middle of
// a transfer must be reported as the MAC error it is, whichever call
// notices it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sshd_fixture.h"
#include "test_files.h"
#include "twsftpc.h"

namespace {

// What the relay does to the server's bytes.
struct relay_fault {
  bool stall_after_newkeys = false;  // drop everything after the server's NEWKEYS
  long long flip_at = -1;            // XOR 0x80 into the server's byte at this offset
  int hang_up_after_ms = 8000;       // a stalled relay closes both sides then
};

// One connection relayed between the client and sshd, faults applied to the
// server-to-client direction.  The server's packets are plaintext until its
// NEWKEYS, so they can be followed up to there.
class relay {
 public:
  relay(int server_port, relay_fault f) : port_(server_port), f_(f) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 1) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &al) != 0)
      return;
    listen_port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~relay() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (lfd_ >= 0) close(lfd_);
  }
  int port() const { return listen_port_; }
  bool stalled() const { return stalled_; }

 private:
  void run() {
    pollfd lp{lfd_, POLLIN, 0};
    while (!stop_ && poll(&lp, 1, 50) == 0) {
    }
    if (stop_) return;
    int c = accept(lfd_, nullptr, nullptr);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    if (c < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (c >= 0) close(c);
      close(s);
      return;
    }
    std::chrono::steady_clock::time_point stall_start{};
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, 50) < 0) break;
      if (stalled_ && std::chrono::steady_clock::now() - stall_start >
                          std::chrono::milliseconds(f_.hang_up_after_ms))
        break;
      if (p[0].revents) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0 || send(s, buf.data(), size_t(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++, seen_++) {
          if (seen_ == f_.flip_at) buf[size_t(i)] ^= 0x80;
        }
        if (f_.stall_after_newkeys && !stalled_) {
          size_t pass = follow(buf.data(), size_t(n));
          if (stalled_) stall_start = std::chrono::steady_clock::now();
          n = ssize_t(pass);
        } else if (stalled_) {
          n = 0;
        }
        if (n > 0 && send(c, buf.data(), size_t(n), MSG_NOSIGNAL) != n) break;
      }
    }
    close(c);
    close(s);
  }

  // Follows the server's plaintext stream; the count of bytes of this piece
  // to pass on (all of them until the NEWKEYS packet has gone through).
  size_t follow(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (!version_done_) {
        if (p[i] == '\n') version_done_ = true;
        continue;
      }
      pkt_.push_back(p[i]);
      if (pkt_.size() >= 6) {
        uint32_t L = uint32_t(pkt_[0]) << 24 | uint32_t(pkt_[1]) << 16 | uint32_t(pkt_[2]) << 8 | pkt_[3];
        if (pkt_.size() == 4 + size_t(L)) {
          const bool newkeys = pkt_[5] == 21;
          pkt_.clear();
          if (newkeys) {
            stalled_ = true;
            return i + 1;
          }
        }
      }
    }
    return n;
  }

  int port_;
  relay_fault f_;
  int lfd_ = -1;
  int listen_port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  bool version_done_ = false;
  std::vector<uint8_t> pkt_;
  long long seen_ = 0;
};

class TransportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sshd_unavailable_reason();
    if (!why.empty()) {
      if (sshd_required()) FAIL() << "test sshd: " << why;
      GTEST_SKIP() << "test sshd unavailable: " << why;
    }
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
  relay_fault f;
  f.stall_after_newkeys = true;
  relay r(srv.port(), f);
  ASSERT_GT(r.port(), 0);
  std::string pem = key();
  int rc = twsftpc_connect("127.0.0.1", r.port(), "root", nullptr, nullptr, pem.c_str(), 1500);
  EXPECT_TRUE(r.stalled());
  EXPECT_EQ(rc, TWSFTPC_E_NETWORK);
  EXPECT_EQ(std::string(twsftpc_last_error()), "ssh auth: auth: timed out waiting for ssh-userauth");
}

// A byte flipped inside the encrypted stream of a read: whichever call of
// the client meets the dead transport first, the message names the MAC.
TEST_F(TransportFaults, FlippedByteMidTransferReadsAsMacError) {
  char tmpl[] = "/tmp/tw-faults-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/data.bin";
  sshd_run("head -c 8388608 /dev/urandom > '" + file + "'");
  sshd_options o;
  o.authorized_keys = pub();
  o.ciphers = "aes128-gcm@openssh.com";
  sshd_server srv;
  TW_START_SSHD(srv, o);
  relay_fault f;
  f.flip_at = 4 << 20;
  relay r(srv.port(), f);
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
  twsftpc_disconnect();
  sshd_run("rm -rf '" + dir + "'");
}

}  // namespace
