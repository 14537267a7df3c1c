// libFuzzer harness for the SFTP client's reply reader and attrs decoder:
// the input is queued as the server's reply bytes of one operation.
#include <cstdint>
#include <cstring>

#include "sftp/client/sftpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte picks the operation; the rest is what the "server" says.
  if (size == 0) return 0;
  sf_session &G = sftpc_default();
  g_init(G);
  G.mode = sf_mode::fake, G.sess.connected = 1, G.sess.chan = 1, G.sess.next_id = 1, G.sess.version = 3;
  G.hooks.swallow = 1;
  sftpc_test_drop_replies(G);
  if (sftpc_test_inject(G, data + 1, size - 1) != 0) return 0;
  char out[4096];
  unsigned char buf[70000];
  switch (data[0] % 5) {
    case 0: twsftpc_list("/d"); twsftpc_list_json(); break;
    case 1: twsftpc_stat("/d/f", out, sizeof out); break;
    case 2: twsftpc_realpath("/d/../f", out, sizeof out); break;
    case 3: twsftpc_readlink("/d/l", out, sizeof out); break;
    default: {
      int h = twsftpc_open("/d/f");
      if (h >= 0) twsftpc_read_at(h, data[0] >> 3, buf, sizeof buf), twsftpc_close(h);
    }
  }
  sftpc_test_drop_replies(G);
  G.hooks.swallow = 0;
  sftpc_record_reset(G);
  return 0;
}
