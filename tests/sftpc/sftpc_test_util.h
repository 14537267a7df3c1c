// Helpers shared by the SFTP client tests: SFTP reply builders, a fixture
// that drives the client against replies the test writes byte by byte, and a
// reset of the process-wide session record.
#pragma once

// GCC 12 reports a false -Wrestrict inside std::string's operator+ when it is
// inlined (GCC bug 105329); the tests build many strings that way.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

// The session the exported calls work on: the tests look into it and set
// it up directly.
inline sf_session &G = sftpc_default();

namespace sftpc_test {

inline std::string be32(unsigned v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

inline std::string be64(unsigned long long v) {
  return be32(static_cast<unsigned>(v >> 32)) + be32(static_cast<unsigned>(v));
}

inline std::string str(const std::string &s) { return be32(static_cast<unsigned>(s.size())) + s; }

// One packet: length, type, id, payload.
inline std::string pkt(unsigned char type, unsigned id, const std::string &payload) {
  std::string body = std::string(1, static_cast<char>(type)) + be32(id) + payload;
  return be32(static_cast<unsigned>(body.size())) + body;
}

inline std::string status(unsigned id, unsigned code, const std::string &msg = "m") {
  return pkt(SSH_FXP_STATUS, id, be32(code) + str(msg) + str("en"));
}

inline std::string handle_rep(unsigned id, const std::string &h) {
  return pkt(SSH_FXP_HANDLE, id, str(h));
}

inline std::string data_rep(unsigned id, const std::string &d) {
  return pkt(SSH_FXP_DATA, id, str(d));
}

// Attributes with size, permissions and times.
inline std::string attrs(long long size, unsigned perms, long long mtime) {
  unsigned flags = 0x4;
  std::string s;
  if (size >= 0) {
    flags |= 0x1;
    s += be64(static_cast<unsigned long long>(size));
  }
  s += be32(perms);
  if (mtime >= 0) {
    flags |= 0x8;
    s += be32(0) + be32(static_cast<unsigned>(mtime));
  }
  return be32(flags) + s;
}

inline std::string name_entry(const std::string &name, const std::string &a) {
  return str(name) + str("-rw-r--r-- " + name) + a;
}

inline std::string hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Returns the session record to the state of a freshly loaded library.
inline void reset_library() {
  G.hooks.capture = nullptr;
  G.hooks.swallow = 0;
  sftpc_test_drop_replies(G);
  if (G.inited) twsftpc_use_ssh();
  sf_fake_stop(G.fake);
  sftpc_record_reset(G);
  sf_set_code(G, 0);
  sf_set_error(G, "%s", "");
}

// Fixture: a session that is open in fake mode, where nothing answers the
// requests; the test queues the reply bytes it wants and reads the request
// bytes the client sent from `sent`.
class RawSession : public ::testing::Test {
 protected:
  sf_buf sent{};
  void SetUp() override {
    reset_library();
    g_init(G);
    G.mode = sf_mode::fake;
    G.sess.connected = 1;
    G.sess.chan = 1;
    G.sess.next_id = 1;
    G.sess.version = 3;
    G.hooks.capture = &sent;
    G.hooks.swallow = 1;
  }
  void TearDown() override {
    G.hooks.capture = nullptr;
    G.hooks.swallow = 0;
    sf_buf_free(&sent);
    reset_library();
  }
  void reply(const std::string &bytes) {
    ASSERT_EQ(sftpc_test_inject(G, bytes.data(), bytes.size()), 0);
  }
  std::string sent_bytes() const {
    return sent.p ? std::string(reinterpret_cast<const char *>(sent.p), sent.n) : std::string();
  }
  void clear_sent() { sent.n = 0; }
};

}  // namespace sftpc_test
