// libFuzzer harness for the SSH packet layer and dispatcher: the input is
// the server's byte stream of an established, unprotected connection (or,
// with the first byte odd, of one still in the version phase).
#include <cstdint>

#include "ssh/client_state.h"

namespace {

// The client record this program drives, kept from one run to the next.
client_state &C = *twsshc_new();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  twsshc_test_skip_kex(&C, data[0] & 2, "fuzz");
  if (data[0] & 1) C.conn.got_version = 0, C.conn.kex_count = 0, C.conn.newkeys_sent = C.conn.newkeys_rcvd = 0;
  conn_feed(&C, data + 1, size - 1);
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 0, C.test.test_skip_kex = 0, C.conn.dead = 0;
  return 0;
}
