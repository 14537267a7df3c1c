// libFuzzer harness for the key-exchange reply: the client has exchanged
// versions and KEXINITs and sent its KEX_INIT; the input, behind byte 0, is
// the body of the server's KEX_REPLY (host-key blob, server value, signature)
// and then, with bit 3 of byte 0, more of the server's unprotected byte
// stream (the reply body takes as many bytes as a u16 prefix says).  Byte 0
// also picks the method name and strict mode (bits 0-1) and the host-key
// algorithm (bit 2: ssh-ed25519 or rsa-sha2-256).  The methods are the
// curve25519 ones: a finite-field exchange costs seconds per input in an
// instrumented build (the client's own exponentiation runs before the reply
// is read), and its reply differs only in the server value's bounds check,
// which the unit tests cover.
#include <cstdint>
#include <cstring>
#include <string>

#include "ssh/client_state.h"

namespace {

void put_u32(std::string &s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s.push_back(char(v >> (8 * i)));
}

void put_str(std::string &s, const std::string &v) {
  put_u32(s, uint32_t(v.size()));
  s += v;
}

// An unprotected binary packet around payload (RFC 4253 section 6).
std::string frame(const std::string &payload) {
  size_t pad = 8 - ((5 + payload.size()) % 8);
  if (pad < 4) pad += 8;
  std::string out;
  put_u32(out, uint32_t(1 + payload.size() + pad));
  out.push_back(char(pad));
  out += payload;
  out.append(pad, '\0');
  return out;
}

std::string server_kexinit(const char *kex, const char *hostkey) {
  std::string p(1, char(MSG_KEXINIT));
  p.append(16, '\x42');
  const char *lists[10] = {kex, hostkey, "chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com",
                           "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""};
  for (const char *l : lists) put_str(p, l);
  p.push_back(0);
  put_u32(p, 0);
  return frame(p);
}

int feed(const std::string &s) { return conn_feed(&C, reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const char *const METHODS[4] = {"curve25519-sha256,kex-strict-s-v00@openssh.com",
                                         "curve25519-sha256@libssh.org", "curve25519-sha256",
                                         "curve25519-sha256@libssh.org,kex-strict-s-v00@openssh.com"};
  const int method = data[0] & 3;
  twsshc_disconnect();
  c_clear_connection(&C);
  C.test.fuzz = 1;
  if (feed("SSH-2.0-OpenSSH_9.9 fuzz\r\n") == 0 &&
      feed(server_kexinit(METHODS[method], data[0] & 4 ? "rsa-sha2-256" : "ssh-ed25519")) == 0) {
    const uint8_t *body = data + 1;
    size_t n = size - 1, rest = 0;
    if (n >= 2 && (data[0] & 8)) {
      size_t want = size_t(body[0]) << 8 | body[1];
      body += 2;
      n -= 2;
      if (want < n) rest = n - want, n = want;
    }
    std::string reply(1, char(MSG_KEX_REPLY));
    reply.append(reinterpret_cast<const char *>(body), n);
    if (feed(frame(reply)) == 0 && rest) conn_feed(&C, body + n, rest);
  }
  twsshc_disconnect();
  c_clear_connection(&C);
  C.test.fuzz = 0, C.test.test_skip_kex = 0, C.conn.dead = 0;
  return 0;
}
