// Diffie-Hellman group exchange as the client (RFC 4419,
// diffie-hellman-group-exchange-sha256): ask for a group of 2048 to 8192
// bits, preferring 3072, refuse a group smaller than asked or with a
// generator outside 2..p-2, then exchange as over a fixed group.  The
// exchange hash adds the sizes asked for and the group before e.
#include <cstring>

#include "ssh/client_state.h"

void send_gex_request(client_state* c) {
  // Each exchange (a re-exchange too) takes a group of its own.
  c->conn.gex_group_in = 0;
  wbuf_scope m;
  wb_u8(&m.b, MSG_KEX_GEX_REQUEST);
  wb_u32(&m.b, GEX_MIN_BITS);
  wb_u32(&m.b, GEX_WANT_BITS);
  wb_u32(&m.b, GEX_MAX_BITS);
  send_wbuf(c, &m.b);
}

int handle_gex_group(client_state* c, rbuf* r) {
  if (!kex_can(c, kex_event::reply_in) || c->conn.gex_group_in) {
    conn_disconnect(c, DC_PROTOCOL, "unexpected KEX_DH_GEX_GROUP");
    return -1;
  }
  size_t plen = 0, glen = 0;
  const uint8_t* p = rb_str(r, &plen);
  const uint8_t* g = rb_str(r, &glen);
  // mpints are never negative here: a set top bit without its zero byte is
  // a malformed value, not a large one.
  if (r->err || rb_left(r) != 0 || (plen && (p[0] & 0x80)) || (glen && (g[0] & 0x80))) {
    conn_disconnect(c, DC_PROTOCOL, "bad KEX_DH_GEX_GROUP");
    return -1;
  }
  tw_bn pb{}, gb{};
  // A modulus longer than 8192 bits (and its mpint's sign byte) was not
  // asked for; tw_bn_from_bytes refuses what it cannot hold.
  if (tw_bn_from_bytes(&pb, p, plen) != 0 || tw_bn_from_bytes(&gb, g, glen) != 0) {
    conn_disconnect(c, DC_KEX, "group exchange: group too large");
    return -1;
  }
  const int bits = tw_bn_bits(&pb);
  if (bits < static_cast<int>(GEX_MIN_BITS) || bits > static_cast<int>(GEX_MAX_BITS)) {
    char msg[96];
    snprintf(msg, sizeof msg, "group exchange: %d-bit group refused (asked %u to %u)", bits, GEX_MIN_BITS,
             GEX_MAX_BITS);
    conn_disconnect(c, DC_KEX, msg);
    return -1;
  }
  // Every valid group has an odd modulus; the generator passes the same
  // range check as the public values.
  if (pb.n == 0 || !(pb.v[0] & 1) || !dh_value_ok(&gb, &pb)) {
    conn_disconnect(c, DC_KEX, "group exchange: generator outside 2..p-2");
    return -1;
  }
  c->conn.dh_p = pb;
  c->conn.dh_g = gb;
  c->conn.gex_group_in = 1;
  send_dh_init(c, MSG_KEX_GEX_INIT);
  return c->conn.dead ? -1 : 0;
}

int gex_hash_group(const client_state* c, tw_hash_ctx* h) {
  wbuf_scope sizes;
  wb_u32(&sizes.b, GEX_MIN_BITS);
  wb_u32(&sizes.b, GEX_WANT_BITS);
  wb_u32(&sizes.b, GEX_MAX_BITS);
  wbuf_scope pm, gm;
  if (sizes.b.oom || bn_to_mpint(&c->conn.dh_p, &pm.b) != 0 || bn_to_mpint(&c->conn.dh_g, &gm.b) != 0) return -1;
  tw_hash_update(h, sizes.b.p, sizes.b.len);
  tw_hash_update(h, pm.b.p, pm.b.len);
  tw_hash_update(h, gm.b.p, gm.b.len);
  return 0;
}
