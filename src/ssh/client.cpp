// The SSH client's record, lock, error text, socket reader, fatal-error path,
// disconnect, settings and keepalive.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/text.h"
#include "base/tw_version.h"
#include "ssh/client_state.h"

namespace {

// Received bytes are read straight into the spare room of `in`, at least
// READ_CHUNK at a time, into a buffer of at least READ_BUF bytes.  Bytes
// already dispatched are dropped only when the room behind them runs short,
// so the (partial) packet still waiting is moved once per READ_BUF - READ_CHUNK
// bytes received rather than once per packet.
constexpr size_t READ_CHUNK = 65536;
constexpr size_t READ_BUF = 524288;
constexpr size_t QUICKACK_BELOW = 16384;
constexpr int KEEPALIVE_MAX_S = 3600;

}  // namespace

void c_init(client_state* c) {
  plat_mutex_init_shared(&c->mu);
  c->inited = 1;
}

void client_lock(client_state* c) { plat_mutex_lock(&c->mu); }
void client_unlock(client_state* c) { plat_mutex_unlock(&c->mu); }

void set_err(client_state* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(c->texts.err, sizeof c->texts.err, fmt, ap);
  va_end(ap);
}

const char* c_why(const client_state* c, const char* dflt) {
  return c->conn.why[0] ? c->conn.why : dflt;
}

bool conn_up(const client_state* c) { return c->conn.connected && !c->conn.dead; }

namespace {

// One non-blocking receive into the spare room of `in`: bytes read, 0 when
// nothing is there yet, -1 on failure or end of stream.
int recv_now(client_state* c) {
  wbuf* in = &c->conn.in;
  if (c->conn.in_off > 0 && (c->conn.in_off >= in->len || in->cap - in->len < READ_CHUNK)) in_compact(c);
  size_t want = READ_CHUNK;
  if (in->cap < READ_BUF && in->len < READ_BUF - READ_CHUNK) want = READ_BUF - in->len;
  if (wb_reserve(in, want) != 0) return -1;
  ssize_t got = recv(c->conn.s, in->p + in->len, in->cap - in->len, MSG_DONTWAIT);
  if (got < 0) return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  if (got == 0) return -1;
  in->len += static_cast<size_t>(got);
#ifdef TCP_QUICKACK
  // Acknowledge short arrivals at once instead of after the delayed-ACK
  // timer: a server that sends its small replies with Nagle's algorithm on
  // holds the next one until it sees our ACK, which would cost ~40 ms per
  // exchange while we wait with nothing to send.  Bulk data is acknowledged
  // promptly anyway, so it is spared the extra call.
  if (static_cast<size_t>(got) < QUICKACK_BELOW) {
    int one = 1;
    setsockopt(c->conn.s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
#endif
  return static_cast<int>(got);
}

// Sends a DISCONNECT with `reason` and `msg` (RFC 4253 section 11.1).
void send_disconnect(client_state* c, uint32_t reason, const char* msg) {
  wbuf_scope b;
  wb_u8(&b.b, MSG_DISCONNECT);
  wb_u32(&b.b, reason);
  wb_cstr(&b.b, msg);
  wb_cstr(&b.b, "");
  send_wbuf(c, &b.b);
}

}  // namespace

int sock_read_some(client_state* c) {
  // Bytes already waiting are taken without a poll; otherwise wait up to one
  // poll slice for them.
  if (c->conn.s >= 0) {
    int got = recv_now(c);
    if (got != 0) return got;
  }
  int pr = plat_poll1(c->conn.s, PLAT_READ, SOCK_POLL_MS);
  if (pr < 0) return -1;
  if (pr == 0) return 0;
  return recv_now(c);
}

int pump_once(client_state* c, wait_end* failure) {
  // What an earlier feed queued goes out before we wait for more.
  conn_flush(c);
  if (sock_read_some(c) < 0) {
    *failure = wait_end::closed;
    return -1;
  }
  int r = conn_feed(c, nullptr, 0);
  // The answers of the packets just handled, the DISCONNECT of a fatal error
  // among them.
  conn_flush(c);
  if (r < 0) {
    *failure = wait_end::failed;
    return -1;
  }
  return 0;
}

int wait_fail(client_state* c, const wait_op& w, wait_end e) {
  int code = TWSSHC_E_GONE;
  const char* text = "";
  switch (e) {
    case wait_end::dead:
      code = w.dead_code;
      text = w.dead_text ? w.dead_text : c_why(c, w.dead_dflt);
      break;
    case wait_end::timed_out:
      code = w.timeout_code;
      text = w.timeout_text;
      break;
    case wait_end::closed:
      text = w.closed_text;
      break;
    case wait_end::failed:
      code = w.failed_code;
      text = c_why(c, "protocol error");
      break;
  }
  if (!w.quiet) set_err(c, "%s: %s", w.op, text);
  // A connection ended because its host key changed reports that, whatever
  // the wait was for.
  if (c->conn.hostkey_changed && e != wait_end::timed_out) code = TWSSHC_E_HOSTKEY;
  return code;
}

int wait_pump(client_state* c, const char* op) {
  wait_end failure;
  if (pump_once(c, &failure) == 0) return 0;
  return wait_fail(c, wait_op{op, 0}, failure);
}

void conn_disconnect(client_state* c, uint32_t reason, const char* msg) {
  if (c->conn.dead) return;
  if (c->conn.got_version) send_disconnect(c, reason, msg);
  tw_copy_text(c->conn.why, sizeof c->conn.why, msg);
  c->conn.dead = 1;
  c->conn.fault = 1;
}

void client_tick(client_state* c) {
  client_conn& k = c->conn;
  if (!k.connected || k.dead || c->settings.keepalive_s < 1) return;
  uint64_t now = plat_now_ms();
  if (now - k.last_keepalive_ms < static_cast<uint64_t>(c->settings.keepalive_s) * 1000u) return;
  k.last_keepalive_ms = now;
  wbuf_scope b;
  wb_u8(&b.b, MSG_GLOBAL_REQUEST);
  wb_cstr(&b.b, "keepalive@openssh.com");
  wb_bool(&b.b, 0);
  send_wbuf(c, &b.b);
}

void conn_release(client_state* c) {
  client_conn& k = c->conn;
  if (k.s >= 0) {
    conn_flush(c);
    plat_sock_close(k.s);
  }
  for (chan_state& h : k.ch) wb_free(&h.pend);
  wbuf* bufs[] = {&k.in, &k.out, &k.txq, &k.i_c, &k.i_s, &k.hold, &k.K, &k.dh_e, &k.exec_out, &k.exec_err};
  for (wbuf* b : bufs) wb_free(b);
  // Keys, secrets, answers and sequence state of a closed connection are
  // never used again.
  tw_wipe(&k, sizeof k);
  tw_reset(k);
}

void c_clear_connection(client_state* c) {
  conn_release(c);
  tw_reset(c->results);
}

void tw_selftest_set_err(client_state* c, const char* msg) { set_err(c, "%s", msg ? msg : ""); }

extern "C" {

client_state* twsshc_new(void) {
  // Raw storage and a build in place: the record is far too large for a
  // temporary, and a failed allocation gives NULL rather than an exception.
  void* p = ::operator new(sizeof(client_state), std::align_val_t{alignof(client_state)}, std::nothrow);
  if (!p) return nullptr;
  client_state* c = std::construct_at(static_cast<client_state*>(p));
  c_init(c);
  return c;
}

void twsshc_free(client_state* c) {
  if (!c) return;
  twsshc_disconnect(c);
  // Passwords, passphrases and key texts of the remembered login go with the
  // record.
  if (c->inited) plat_mutex_destroy(&c->mu);
  std::destroy_at(c);
  tw_wipe(c, sizeof *c);
  ::operator delete(static_cast<void*>(c), std::align_val_t{alignof(client_state)});
}

const char* twsshc_last_error(const client_state* c) { return c ? c->texts.err : ""; }

int twsshc_version(client_state* c, int* major, int* minor, int* patch) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!major || !minor || !patch) {
    set_err(c, "version: bad argument");
    return TWSSHC_E_ARG;
  }
  *major = TW_VERSION_MAJOR;
  *minor = TW_VERSION_MINOR;
  *patch = TW_VERSION_PATCH;
  return 0;
}

const char* twsshc_version_string(void) { return TW_VERSION_STRING; }

int twsshc_is_connected(client_state* c) {
  if (!c) return 0;
  client_guard g(c);
  return conn_up(c) ? 1 : 0;
}

void twsshc_forget_secrets(client_state* c) {
  if (!c) return;
  client_guard g(c);
  client_login& lg = c->login;
  tw_wipe(lg.pass, sizeof lg.pass);
  tw_wipe(lg.pem_pass, sizeof lg.pem_pass);
  lg.pem.clear();
  tw_wipe(c->conn.kbd_answer, sizeof c->conn.kbd_answer);
}

int twsshc_end_side(client_state* c) {
  if (!c) return 0;
  client_guard g(c);
  if (!c->conn.dead) return 0;
  return c->conn.send_failed ? 1 : 2;
}

int twsshc_read_only(void) { return 1; }

const char* twsshc_host_fingerprint(client_state* c) {
  if (!c) return "";
  client_guard g(c);
  return c->results.fp;
}

const char* twsshc_negotiated(client_state* c) {
  if (!c) return "";
  client_guard g(c);
  return c->results.neg;
}

int twsshc_set_timeouts(client_state* c, int connect_ms, int read_ms, int rekey_ms) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (connect_ms < 0 || read_ms < 0 || rekey_ms < 0) {
    set_err(c, "set_timeouts: negative");
    return TWSSHC_E_ARG;
  }
  client_settings& st = c->settings;
  if (connect_ms) st.conn_timeout_ms = connect_ms;
  if (read_ms) st.read_timeout_ms = read_ms;
  st.rekey_s = rekey_ms / 1000;
  return 0;
}

int twsshc_keepalive(client_state* c, int interval_s) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (interval_s < 0 || interval_s > KEEPALIVE_MAX_S) {
    set_err(c, "keepalive: bad interval");
    return TWSSHC_E_ARG;
  }
  c->settings.keepalive_s = interval_s;
  return 0;
}

void twsshc_disconnect(client_state* c) {
  if (!c) return;
  client_guard g(c);
  if (conn_up(c) && !c->test.fuzz) send_disconnect(c, DC_BYAPP, "bye");
  conn_release(c);
  c->conn.dead = 1;
}

}  // extern "C"
