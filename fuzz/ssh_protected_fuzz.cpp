// libFuzzer harness for the protected packet reader: chacha20-poly1305
// length decryption and tag, AES-GCM, AES-CTR with HMAC-SHA-256 (MAC then
// encrypt, whose length lies in the first encrypted block) and with -ETM.
// The keys are set through the test hook.  Byte 0 picks the protection
// (bits 0-2) and the mode (bit 3): raw, the rest is the server's byte stream
// as it is; sealed, the rest is a list of payloads (u16 length, bytes) that
// the harness protects with the same keys, then corrupts one byte (bytes 1-3:
// offset and XOR value, value 0 for none) and hands over in two pieces
// (split at the offset), so that authentic packets reach the padding check
// and dispatch and a corrupted one is refused wherever it is hit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ssh/client_state.h"

namespace {

// The client record this program drives, kept from one run to the next.
client_state &C = *twsshc_new();

}  // namespace

namespace {

struct prot {
  int cipher, mac;
};
constexpr prot PROTS[8] = {
    {CI_CHACHA, MAC_NONE},        {CI_GCM128, MAC_NONE},       {CI_GCM256, MAC_NONE},
    {CI_CTR128, MAC_HMAC256},     {CI_CTR128, MAC_HMAC256_ETM}, {CI_CTR256, MAC_HMAC256},
    {CI_CTR256, MAC_HMAC256_ETM}, {CI_CHACHA, MAC_NONE},
};

void end_connection() {
  twsshc_disconnect(&C);
  c_clear_connection(&C);
  C.test.fuzz = 0, C.test.test_skip_kex = 0, C.conn.dead = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  static uint8_t seed[64];
  for (int i = 0; i < 64; i++) seed[i] = uint8_t(i * 13 + 5);
  const prot &p = PROTS[data[0] & 7];
  twsshc_test_set_keys(&C, p.cipher, p.mac, seed);
  twsshc_test_skip_kex(&C, 1, "fuzz");
  C.test.test_skip_kex = 0;  // incoming packets are read with the keys
  // A channel for CHANNEL_DATA and its kin to land in.
  C.conn.ch[0].used = 1, C.conn.ch[0].open = 1, C.conn.ch[0].lwin = CHAN_WINDOW;

  if (!(data[0] & 8)) {
    conn_feed(&C, data + 4, size - 4);
    end_connection();
    return 0;
  }
  // Sealed mode: the outgoing direction has the same keys, so what the
  // client seals the client can open.
  size_t off = 4;
  while (off + 2 <= size) {
    size_t n = size_t(data[off]) << 8 | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    if (n > 0) send_raw_packet(&C, data + off, n);
    off += n;
  }
  const size_t len = C.conn.out.len;
  uint8_t *wire = static_cast<uint8_t *>(std::malloc(len ? len : 1));
  if (!wire) {
    end_connection();
    return 0;
  }
  if (len) std::memcpy(wire, C.conn.out.p, len);
  wb_reset(&C.conn.out);
  const size_t at = len ? (size_t(data[1]) << 8 | data[2]) % len : 0;
  if (len) wire[at] ^= data[3];
  conn_feed(&C, wire, at);
  conn_feed(&C, wire + at, len - at);
  std::free(wire);
  end_connection();
  return 0;
}
