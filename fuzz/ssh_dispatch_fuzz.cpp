// libFuzzer harness for the SSH message dispatcher: the input is a list of
// payloads (u16 length, bytes) handed to dispatch() one after another, in a
// connection state the first byte picks.
#include <cstdint>

#include "ssh/client_state.h"

namespace {

// The client record this program drives, kept from one run to the next.
client_state &C = *twsshc_new();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  twsshc_test_skip_kex(&C, data[0] & 1, "fuzz");
  if (data[0] & 2) C.conn.their_kexinit = 1, C.conn.newkeys_sent = C.conn.newkeys_rcvd = 0;  // exchange running
  if (data[0] & 4) C.conn.kex_count = 0, C.conn.strict = (data[0] >> 3) & 1, C.conn.their_kexinit = 0;
  size_t off = 1;
  for (uint32_t seq = 0; off + 2 <= size && !C.conn.dead; seq++) {
    size_t n = (size_t(data[off]) << 8 | data[off + 1]);
    off += 2;
    if (n > size - off) n = size - off;
    dispatch(&C, data + off, n, seq);
    off += n;
  }
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 0, C.test.test_skip_kex = 0, C.conn.dead = 0;
  return 0;
}
