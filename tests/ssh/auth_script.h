// A scripted SSH peer for the login, channel and exec tests: the client is put
// into the established, unprotected test state with its socket connected to
// one end of a socketpair, and a script on a second thread plays the server
// on the other end, reading the client's packets and answering them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/client_state.h"
#include "ssh_record.h"

namespace auth_script {

using bytes = std::vector<uint8_t>;

// Builds a message payload with the SSH wire encodings.
class msg {
 public:
  explicit msg(uint8_t t) { b_.push_back(t); }
  msg& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  msg& u32(uint32_t v) {
    for (int i = 0; i < 4; i++) b_.push_back((uint8_t)(v >> (24 - 8 * i)));
    return *this;
  }
  msg& str(const void* d, size_t n) {
    u32((uint32_t)n);
    const uint8_t* p = static_cast<const uint8_t*>(d);
    b_.insert(b_.end(), p, p + n);
    return *this;
  }
  msg& str(const std::string& s) { return str(s.data(), s.size()); }
  const bytes& get() const { return b_; }

 private:
  bytes b_;
};

// Frames a payload as an unprotected binary packet (RFC 4253 section 6).
inline bytes frame(const bytes& pl) {
  size_t pad = 8 - ((5 + pl.size()) % 8);
  if (pad < 4) pad += 8;
  uint32_t L = (uint32_t)(1 + pl.size() + pad);
  bytes out;
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(L >> (24 - 8 * i)));
  out.push_back((uint8_t)pad);
  out.insert(out.end(), pl.begin(), pl.end());
  out.insert(out.end(), pad, 0);
  return out;
}

// Splits unprotected packets (as collected in the client's `out` while
// `fuzz` is set) into payloads.
inline std::vector<bytes> unframe_all(const uint8_t* p, size_t n) {
  std::vector<bytes> v;
  size_t off = 0;
  while (off + 5 <= n) {
    uint32_t L = (uint32_t)p[off] << 24 | (uint32_t)p[off + 1] << 16 |
                 (uint32_t)p[off + 2] << 8 | p[off + 3];
    uint8_t pad = p[off + 4];
    if (off + 4 + L > n || L < 1u + pad) break;
    v.emplace_back(p + off + 5, p + off + 4 + L - pad);
    off += 4 + L;
  }
  return v;
}

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The server end of the socketpair.
class peer {
 public:
  explicit peer(int fd) : fd_(fd) {}

  // The next client payload, or empty after timeout_ms or at end of stream.
  bytes next(int timeout_ms = 3000) {
    for (;;) {
      if (buf_.size() >= 4) {
        uint32_t L = be32(buf_.data());
        if (buf_.size() >= 4 + (size_t)L) {
          uint8_t pad = buf_[4];
          bytes pl(buf_.begin() + 5, buf_.begin() + 4 + L - pad);
          buf_.erase(buf_.begin(), buf_.begin() + 4 + L);
          return pl;
        }
      }
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, timeout_ms) <= 0) return {};
      uint8_t tmp[65536];
      ssize_t r = recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) return {};
      buf_.insert(buf_.end(), tmp, tmp + r);
    }
  }

  // The next payload of message type t, skipping others (IGNORE and the
  // like); empty when none came.
  bytes expect(uint8_t t, int timeout_ms = 3000) {
    for (;;) {
      bytes m = next(timeout_ms);
      if (m.empty()) {
        ADD_FAILURE() << "scripted server: no message " << (int)t;
        return m;
      }
      if (m[0] == t) return m;
    }
  }

  void send(const msg& m) { send_raw(frame(m.get())); }
  void send_raw(const bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      pollfd pf{fd_, POLLOUT, 0};
      if (poll(&pf, 1, 3000) <= 0) return;
      ssize_t w = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += (size_t)w;
    }
  }

 private:
  int fd_;
  bytes buf_;
};

// Fixture: the client established over a socketpair with a scripted server.
class scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    twsshc_disconnect(&C);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    server_fd_ = sv[1];
    twsshc_test_skip_kex(&C, 0, "tester");
    C.test.fuzz = 0;  // packets go to the socket, unprotected
    C.conn.s = sv[0];
  }
  void TearDown() override {
    twsshc_disconnect(&C);  // closes the client end; the script sees the end
    if (th_.joinable()) th_.join();
    if (server_fd_ >= 0) close(server_fd_);
    C.test.fuzz = 0;
    C.test.test_skip_kex = 0;
    twsshc_set_timeouts(&C, 20000, 30000, 3600000);
  }
  // Runs the server's part on its own thread.
  void serve(std::function<void(peer&)> script) {
    th_ = std::thread([this, script] {
      peer p(server_fd_);
      script(p);
    });
  }
  // Waits for the script to finish.
  void join() {
    if (th_.joinable()) th_.join();
  }
  // Answers CHANNEL_OPEN with a confirmation granting `window`.
  static void confirm_open(peer& p, uint32_t window, uint32_t server_id = 100) {
    bytes m = p.expect(MSG_CHANNEL_OPEN);
    if (m.size() < 5 + 4 + 7 + 4) return;
    uint32_t lid = be32(m.data() + 1 + 4 + 7);
    p.send(msg(MSG_CHANNEL_OPEN_CONFIRMATION).u32(lid).u32(server_id + lid).u32(window).u32(32768));
  }

  int server_fd_ = -1;
  std::thread th_;
};

}  // namespace auth_script
