// ECDH key exchange over P-256, P-384 and P-521 (RFC 5656 section 4): an
// ephemeral key per exchange, the server's point validated before use (SEC 1
// section 3.2.2.1), and the shared point's x-coordinate as K.
#include <cstring>

#include "crypto/crypto_ec.h"
#include "ssh/client_state.h"

static_assert(TW_EC_P256 == 1 && TW_EC_P384 == 2 && TW_EC_P521 == 3, "the kex rows name curves by these values");
static_assert(sizeof(client_conn{}.ec_sec) == TW_EC_BYTES_MAX && sizeof(client_conn{}.ec_qc) == TW_EC_POINT_MAX,
              "the connection holds the largest curve's key");

void send_nist_init(client_state* c, int curve) {
  const tw_ec_curve cv = static_cast<tw_ec_curve>(curve);
  if (tw_ec_keygen(cv, c->conn.ec_sec, c->conn.ec_qc) != 0) {
    conn_disconnect(c, DC_KEX, "random source failed");
    return;
  }
  c->conn.ec_qclen = tw_ec_point_len(cv);
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_KEX_INIT);
  wb_str(&b, c->conn.ec_qc, c->conn.ec_qclen);
  send_wbuf(c, &b);
  wb_free(&b);
}

int nist_secret(client_state* c, int curve, const uint8_t* qs, size_t qslen) {
  const tw_ec_curve cv = static_cast<tw_ec_curve>(curve);
  wiped<uint8_t[TW_EC_BYTES_MAX]> x;
  const int rc = tw_ecdh(cv, c->conn.ec_sec, tw_ec_bytes(cv), qs, qslen, x.data());
  tw_wipe(c->conn.ec_sec, sizeof c->conn.ec_sec);
  if (rc != 0) {
    conn_disconnect(c, DC_KEX, "bad server ECDH public key");
    return -1;
  }
  // RFC 5656 section 4: K is the x-coordinate as an integer (an mpint).
  wb_free(&c->conn.K);
  wb_init(&c->conn.K, 0);
  wb_mpint(&c->conn.K, x.data(), tw_ec_bytes(cv));
  if (c->conn.K.oom) {
    conn_disconnect(c, DC_PROTOCOL, "oom");
    return -1;
  }
  return 0;
}
