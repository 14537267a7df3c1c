// libFuzzer harness for keyboard-interactive INFO_REQUEST (RFC 4256 section
// 3.2): the client has just sent a "keyboard-interactive" USERAUTH_REQUEST,
// so message 60 is an INFO_REQUEST; the input, behind byte 0, is its body,
// followed by more payloads (u16 length, bytes) of the same login.  Byte 0
// picks whether a prompt answerer is installed (bit 0), whether it refuses
// (bit 1) and how long its answer is (bits 2-7).
#include <cstdint>
#include <cstring>

#include "ssh/client_state.h"

namespace {

// The client record this program drives, kept from one run to the next.
client_state &C = *twsshc_new();

int answer_len = 0;
bool refuse = false;

int answer(void *, const char *, const char *, const char *, int, char *out, size_t cap) {
  if (refuse) return -1;
  size_t n = static_cast<size_t>(answer_len) < cap ? static_cast<size_t>(answer_len) : cap - 1;
  std::memset(out, 'a', n);
  out[n] = 0;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  twsshc_test_skip_kex(&C, 0, "fuzz");
  refuse = (data[0] & 2) != 0;
  answer_len = (data[0] >> 2) * 5;
  twsshc_set_prompt(&C, (data[0] & 1) ? answer : nullptr, nullptr);
  C.conn.svc_userauth = 1;
  C.conn.last_auth_req = AUTH_KBDINT;
  // The first payload: an INFO_REQUEST with the input's body (up to a u16
  // length prefix when there is more).
  const uint8_t *body = data + 1;
  size_t n = size - 1, used = n;
  if (n >= 2) {
    used = size_t(body[0]) << 8 | body[1];
    body += 2;
    n -= 2;
    if (used > n) used = n;
  }
  uint8_t pl[65536 + 1];
  pl[0] = MSG_USERAUTH_INFO_REQUEST;
  std::memcpy(pl + 1, body, used);
  uint32_t seq = 0;
  dispatch(&C, pl, used + 1, seq++);
  // Then the rest of the login as the server goes on.
  size_t off = used;
  while (off + 2 <= n && !C.conn.dead) {
    size_t k = size_t(body[off]) << 8 | body[off + 1];
    off += 2;
    if (k > n - off) k = n - off;
    if (k > 0) dispatch(&C, body + off, k, seq++);
    off += k;
  }
  twsshc_set_prompt(&C, nullptr, nullptr);
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 0, C.test.test_skip_kex = 0, C.conn.dead = 0;
  return 0;
}
