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
#include <mutex>

#include "base/tw_version.h"
#include "ssh/client_state.h"

client_state C;

namespace {

char s_err[512];
std::once_flag s_init_once;

// Received bytes are read straight into the spare room of `in`, at least
// READ_CHUNK at a time, into a buffer of at least READ_BUF bytes.  Bytes
// already dispatched are dropped only when the room behind them runs short,
// so the (partial) packet still waiting is moved once per READ_BUF - READ_CHUNK
// bytes received rather than once per packet.
constexpr size_t READ_CHUNK = 65536;
constexpr size_t READ_BUF = 524288;
constexpr size_t QUICKACK_BELOW = 16384;

// Copies src into a fixed text field, cut to fit.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  snprintf(dst, N, "%s", src ? src : "");
}

// Wipes the key material of the connection that just ended.
void wipe_keys(client_state* c) {
  tw_wipe(&c->rx, sizeof c->rx);
  tw_wipe(&c->tx, sizeof c->tx);
  tw_wipe(&c->nrx, sizeof c->nrx);
  tw_wipe(&c->ntx, sizeof c->ntx);
  tw_wipe(c->sec, sizeof c->sec);
  tw_wipe(&c->dh_x, sizeof c->dh_x);
}

void release_buffers(client_state* c) {
  wbuf* bufs[] = {&c->exec_out, &c->exec_err, &c->in, &c->out, &c->hold,
                  &c->i_c,      &c->i_s,      &c->K,  &c->dh_e};
  for (wbuf* b : bufs) {
    wb_free(b);
    wb_init(b, 0);
  }
  c->in_off = 0;
}

void release_channels(client_state* c) {
  for (chan_state& h : c->ch) {
    h.used = 0;
    h.open = 0;
    wb_free(&h.pend);
    wb_init(&h.pend, 0);
  }
}

}  // namespace

void c_init(client_state* c) {
  std::memset(c, 0, sizeof *c);
  plat_mutex_init_shared(&c->mu);
  c->s = -1;
  wbuf* bufs[] = {&c->in, &c->out, &c->hold, &c->i_c, &c->i_s,
                  &c->K,  &c->exec_out, &c->exec_err, &c->dh_e};
  for (wbuf* b : bufs) wb_init(b, 0);
  for (chan_state& h : c->ch) wb_init(&h.pend, 0);
  c->conn_timeout_ms = 20000;
  c->read_timeout_ms = 30000;
  c->rekey_s = 3600;
  c->rekey_bytes = 1073741824;
  c->inited = 1;
}

void ensure_init() {
  std::call_once(s_init_once, [] {
    if (!C.inited) c_init(&C);
  });
}

void client_lock() { plat_mutex_lock(&C.mu); }
void client_unlock() { plat_mutex_unlock(&C.mu); }

void set_err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

const char* c_why(const client_state* c, const char* dflt) { return c->why[0] ? c->why : dflt; }

namespace {

// One non-blocking receive into the spare room of `in`: bytes read, 0 when
// nothing is there yet, -1 on failure or end of stream.
int recv_now(client_state* c) {
  wbuf* in = &c->in;
  if (c->in_off > 0 && (c->in_off >= in->len || in->cap - in->len < READ_CHUNK)) in_compact(c);
  size_t want = READ_CHUNK;
  if (in->cap < READ_BUF && in->len < READ_BUF - READ_CHUNK) want = READ_BUF - in->len;
  if (wb_reserve(in, want) != 0) return -1;
  ssize_t got = recv(c->s, in->p + in->len, in->cap - in->len, MSG_DONTWAIT);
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
    setsockopt(c->s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
#endif
  return static_cast<int>(got);
}

}  // namespace

int sock_read_some(client_state* c) {
  // Bytes already waiting are taken without a poll; otherwise wait up to one
  // poll slice for them.
  if (c->s >= 0) {
    int got = recv_now(c);
    if (got != 0) return got;
  }
  int pr = plat_poll1(c->s, PLAT_READ, SOCK_POLL_MS);
  if (pr < 0) return -1;
  if (pr == 0) return 0;
  return recv_now(c);
}

int wait_pump(client_state* c, const char* op) {
  if (sock_read_some(c) < 0) {
    set_err("%s: connection closed by peer", op);
    return -3;
  }
  if (conn_feed(c, nullptr, 0) < 0) {
    set_err("%s: %s", op, c_why(c, "protocol error"));
    return -6;
  }
  return 0;
}

void conn_disconnect(client_state* c, uint32_t reason, const char* msg) {
  if (c->dead) return;
  if (c->got_version) {
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, MSG_DISCONNECT);
    wb_u32(&b, reason);
    wb_cstr(&b, msg);
    wb_cstr(&b, "");
    send_raw_packet(c, b.p, b.len);
    wb_free(&b);
  }
  copy_text(c->why, msg);
  c->dead = 1;
}

void client_tick(client_state* c) {
  if (!c->connected || c->dead || c->keepalive_s < 1) return;
  uint64_t now = plat_now_ms();
  if (now - c->last_keepalive_ms < static_cast<uint64_t>(c->keepalive_s) * 1000u) return;
  c->last_keepalive_ms = now;
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_GLOBAL_REQUEST);
  wb_cstr(&b, "keepalive@openssh.com");
  wb_bool(&b, 0);
  send_wbuf(c, &b);
  wb_free(&b);
}

void c_clear_connection(client_state* c) {
  release_channels(c);
  release_buffers(c);
  wipe_keys(c);
  // Everything from `host` on is cleared except the fields that outlive a
  // connection: the settings, the remembered login and destination, and the
  // test switches.
  struct kept_fields {
    char host[sizeof c->host];
    int port;
    char pin[sizeof c->pin];
    char user[sizeof c->user];
    int auth_method;
    char pass[sizeof c->pass];
    char* pem;
    size_t pemlen;
    char pem_pass[sizeof c->pem_pass];
    int conn_timeout_ms, read_timeout_ms, rekey_s, keepalive_s;
    int64_t rekey_bytes;
    int fuzz, test_skip_kex;
  };
  // One list of the kept fields, used to save them and to put them back.
  auto copy_kept = [](auto& to, const auto& from) {
    std::memcpy(to.host, from.host, sizeof to.host);
    to.port = from.port;
    std::memcpy(to.pin, from.pin, sizeof to.pin);
    std::memcpy(to.user, from.user, sizeof to.user);
    to.auth_method = from.auth_method;
    std::memcpy(to.pass, from.pass, sizeof to.pass);
    to.pem = from.pem;
    to.pemlen = from.pemlen;
    std::memcpy(to.pem_pass, from.pem_pass, sizeof to.pem_pass);
    to.conn_timeout_ms = from.conn_timeout_ms;
    to.read_timeout_ms = from.read_timeout_ms;
    to.rekey_s = from.rekey_s;
    to.keepalive_s = from.keepalive_s;
    to.rekey_bytes = from.rekey_bytes;
    to.fuzz = from.fuzz;
    to.test_skip_kex = from.test_skip_kex;
  };
  wiped<kept_fields> k;
  copy_kept(k.get(), *c);

  size_t from = offsetof(client_state, host);
  tw_wipe(reinterpret_cast<uint8_t*>(c) + from, sizeof *c - from);

  copy_kept(*c, k.get());

  c->s = -1;
  wbuf* bufs[] = {&c->in, &c->out, &c->hold, &c->i_c, &c->i_s,
                  &c->K,  &c->exec_out, &c->exec_err, &c->dh_e};
  for (wbuf* b : bufs) wb_init(b, 0);
  for (chan_state& h : c->ch) wb_init(&h.pend, 0);
}

void tw_selftest_set_err(const char* msg) { set_err("%s", msg ? msg : ""); }

extern "C" {

const char* twsshc_last_error(void) { return s_err; }

int twsshc_version(int* major, int* minor, int* patch) {
  if (!major || !minor || !patch) {
    set_err("version: bad argument");
    return -1;
  }
  *major = TW_VERSION_MAJOR;
  *minor = TW_VERSION_MINOR;
  *patch = TW_VERSION_PATCH;
  return 0;
}

const char* twsshc_version_string(void) { return TW_VERSION_STRING; }

int twsshc_is_connected(void) {
  ensure_init();
  client_guard g;
  return (C.connected && !C.dead) ? 1 : 0;
}

int twsshc_read_only(void) { return 1; }

const char* twsshc_host_fingerprint(void) {
  ensure_init();
  return C.fp;
}

const char* twsshc_negotiated(void) {
  ensure_init();
  return C.neg;
}

int twsshc_set_timeouts(int connect_ms, int read_ms, int rekey_ms) {
  ensure_init();
  if (connect_ms < 0 || read_ms < 0 || rekey_ms < 0) {
    set_err("set_timeouts: negative");
    return -1;
  }
  client_guard g;
  if (connect_ms) C.conn_timeout_ms = connect_ms;
  if (read_ms) C.read_timeout_ms = read_ms;
  C.rekey_s = rekey_ms / 1000;
  return 0;
}

int twsshc_keepalive(int interval_s) {
  ensure_init();
  if (interval_s < 0 || interval_s > 3600) {
    set_err("keepalive: bad interval");
    return -1;
  }
  client_guard g;
  C.keepalive_s = interval_s;
  return 0;
}

void twsshc_disconnect(void) {
  ensure_init();
  client_guard g;
  client_state* c = &C;
  if (c->connected && !c->dead && !c->fuzz) {
    wbuf b;
    wb_init(&b, 0);
    wb_u8(&b, MSG_DISCONNECT);
    wb_u32(&b, DC_BYAPP);
    wb_cstr(&b, "bye");
    wb_cstr(&b, "");
    send_raw_packet(c, b.p, b.len);
    wb_free(&b);
  }
  c->connected = 0;
  c->dead = 1;
  plat_sock_close(c->s);
  c->s = -1;
  release_channels(c);
  release_buffers(c);
  c->have_exec = 0;
  // The keys of a closed connection are never used again.
  wipe_keys(c);
}

}  // extern "C"
