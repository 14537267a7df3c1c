// Dispatch of every authenticated, decrypted payload: the gates of the key
// exchange (including strict key exchange), the transport messages of
// RFC 4253 sections 10 to 12, and hand-over to key exchange, user
// authentication and the connection layer.
#include <cstdio>
#include <cstring>

#include "ssh/client_state.h"

namespace {

const kex_transition* transition(kex_phase from, kex_event e) {
  for (const kex_transition& t : KEX_TRANSITIONS)
    if (t.from == from && t.event == e) return &t;
  return nullptr;
}

int handle_newkeys(client_state* c) {
  if (!kex_advance(c, kex_event::newkeys_in)) {
    conn_disconnect(c, DC_PROTOCOL, "unexpected NEWKEYS");
    return -1;
  }
  c->conn.rx = c->conn.nrx;
  c->conn.rx_dec = 0;
  // Strict key exchange: the packet after NEWKEYS is number 0.
  if (c->conn.strict) c->conn.rseq = 0;
  kex_done(c);
  return 0;
}

int handle_service_accept(client_state* c, rbuf* r) {
  char name[64];
  if (rb_cstr(r, name, sizeof name) != 0 || std::strcmp(name, "ssh-userauth") != 0) {
    conn_disconnect(c, DC_SERVICE, "unexpected service accept");
    return -1;
  }
  c->conn.svc_userauth = 1;
  return 0;
}

void send_unimplemented(client_state* c) {
  // RFC 4253 section 11.4: name the sequence number of the packet refused.
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_UNIMPLEMENTED);
  wb_u32(&b, c->conn.rseq - 1);
  send_wbuf(c, &b);
  wb_free(&b);
}

bool in_kex_range(uint8_t t) { return t >= MSG_KEX_METHOD_FIRST && t <= MSG_KEX_METHOD_LAST; }

// Ends the connection because message t came where only the server's
// NEWKEYS may: after its KEX_REPLY every other key-exchange message (and,
// under strict key exchange, every message) is out of order.  Always -1.
int newkeys_expected(client_state* c, uint8_t t) {
  char why[96];
  const bool strict_first = c->conn.strict && c->conn.kex_count == 0;
  snprintf(why, sizeof why, "%sexpected NEWKEYS, got message %u", strict_first ? "strict KEX: " : "", unsigned{t});
  conn_disconnect(c, DC_PROTOCOL, why);
  return -1;
}

// The gate of the first key exchange: 0 to go on, -1 after conn_disconnect.
int gate_first_kex(client_state* c, uint8_t t) {
  const client_conn& k = c->conn;
  if (k.kex_count != 0) return 0;
  const kex_phase_info& ph = kex_now(c);
  if (k.strict) {
    // Strict key exchange: nothing but the exchange itself until the
    // first NEWKEYS, and only NEWKEYS once the reply was taken.
    if (ph.newkeys_sent && t != MSG_NEWKEYS) return newkeys_expected(c, t);
    if (!(t == MSG_KEXINIT || t == MSG_NEWKEYS || in_kex_range(t))) {
      conn_disconnect(c, DC_PROTOCOL, "strict KEX: unexpected message during initial key exchange");
      return -1;
    }
  } else if (!ph.theirs_in && !is_kex_msg(t)) {
    conn_disconnect(c, DC_PROTOCOL, "message before KEXINIT");
    return -1;
  }
  return 0;
}

// The key-exchange messages, wherever they are allowed: the handler's result,
// or NOT_KEX when t is none of them.
constexpr int NOT_KEX = 1;
int kex_message(client_state* c, uint8_t t, const uint8_t* pl, size_t n, rbuf* r) {
  // The group exchange gives 31 and 33 their own meanings (RFC 4419 section 5).
  const kex_alg* method = alg_by_id(KEX_ALGS, c->conn.kex_alg);
  const bool gex = method && method->setup == kex_setup::gex;
  switch (t) {
    case MSG_KEXINIT:
      return handle_kexinit(c, pl, n);
    case MSG_NEWKEYS:
      return handle_newkeys(c);
    case MSG_KEX_REPLY:  // MSG_KEX_GEX_GROUP
      return gex ? handle_gex_group(c, r) : handle_kex_reply(c, r);
    case MSG_KEX_GEX_REPLY:
      if (!gex) return NOT_KEX;
      if (!c->conn.gex_group_in) {
        conn_disconnect(c, DC_PROTOCOL, "unexpected KEX_DH_GEX_REPLY");
        return -1;
      }
      return handle_kex_reply(c, r);
    default:
      return NOT_KEX;
  }
}

// While a key exchange runs only transport messages pass (RFC 4253
// section 7.1): the result of one handled here, or NOT_KEX for DISCONNECT,
// which the general path handles.
//
// A re-exchange is the server's or ours (a rekey limit passed), and a
// server may go on sending connection-layer messages between its KEXINIT and
// its NEWKEYS (channel data of a running transfer, window adjusts); they are
// delivered as usual.  What the client sends meanwhile, answers included,
// waits in the hold queue until its own NEWKEYS.  The first exchange keeps
// the strict rule.
int during_kex(client_state* c, uint8_t t, const uint8_t* pl, size_t n, rbuf* r) {
  const client_conn& k = c->conn;
  const bool reply_taken = kex_now(c).newkeys_sent;
  switch (t) {
    case MSG_DISCONNECT:
      return NOT_KEX;
    case MSG_IGNORE:
    case MSG_UNIMPLEMENTED:
    case MSG_DEBUG:
      return 0;
    case MSG_KEXINIT:
      // One KEXINIT per exchange; a second one is refused before it is read.
      if (reply_taken) return newkeys_expected(c, t);
      conn_disconnect(c, DC_PROTOCOL, "duplicate KEXINIT");
      return -1;
    default:
      break;
  }
  if (reply_taken && in_kex_range(t)) return newkeys_expected(c, t);
  int v = kex_message(c, t, pl, n, r);
  if (v != NOT_KEX) return v;
  if (k.kex_count > 0 && t >= MSG_CONNECTION_FIRST && t <= MSG_CONNECTION_LAST) return handle_connection_msg(c, t, r);
  conn_disconnect(c, DC_PROTOCOL,
                  in_kex_range(t) ? "unexpected KEX message" : "non-transport message during key exchange");
  return -1;
}

// The transport messages of an established connection (RFC 4253 sections
// 10 to 12): the handler's result, or NOT_KEX when t is none of them.
int transport_message(client_state* c, uint8_t t, const uint8_t* pl, size_t n, rbuf* r) {
  switch (t) {
    case MSG_DISCONNECT:
      // The server's reason is not needed; nothing is sent back.
      snprintf(c->conn.why, sizeof c->conn.why, "server disconnected");
      c->conn.dead = 1;
      return -1;
    case MSG_IGNORE:
    case MSG_UNIMPLEMENTED:
    case MSG_DEBUG:
      return 0;
    case MSG_EXT_INFO:
      return handle_ext_info(c, r);
    case MSG_SERVICE_ACCEPT:
      return handle_service_accept(c, r);
    default:
      return kex_message(c, t, pl, n, r);
  }
}

}  // namespace

bool kex_can(const client_state* c, kex_event e) { return transition(c->conn.kex, e) != nullptr; }

bool kex_advance(client_state* c, kex_event e) {
  const kex_transition* t = transition(c->conn.kex, e);
  if (!t) return false;
  c->conn.kex = t->to;
  return true;
}

int dispatch(client_state* c, const uint8_t* pl, size_t n, uint32_t /*pseq*/) {
  if (n == 0) {
    conn_disconnect(c, DC_PROTOCOL, "empty packet");
    return -1;
  }
  uint8_t t = pl[0];
  rbuf r;
  rb_init(&r, pl + 1, n - 1);
  client_conn& k = c->conn;
  k.last_rx_ms = plat_now_ms();

  // RFC 4253 section 7.1: the server's wrongly guessed packet is dropped.
  if (k.kex == kex_phase::wrong_guess && in_kex_range(t)) {
    kex_advance(c, kex_event::guess_dropped);
    return 0;
  }
  if (gate_first_kex(c, t) != 0) return -1;
  if (kex_now(c).theirs_in) {
    int v = during_kex(c, t, pl, n, &r);
    if (v != NOT_KEX) return v;
  }
  int v = transport_message(c, t, pl, n, &r);
  if (v != NOT_KEX) return v;
  if (in_kex_range(t)) {
    conn_disconnect(c, DC_PROTOCOL, "unexpected KEX message");
    return -1;
  }
  if (t >= MSG_USERAUTH_FIRST && t <= MSG_USERAUTH_LAST) return handle_userauth_reply(c, t, &r);
  if (t >= MSG_CONNECTION_FIRST && t <= MSG_CONNECTION_LAST) return handle_connection_msg(c, t, &r);
  send_unimplemented(c);
  return 0;
}
