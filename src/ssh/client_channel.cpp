// Connection layer of the SSH client (RFC 4254): the table of eight session
// channels, opening a channel and starting a subsystem on it, writing within
// the server's window, reading with a local window refilled as data is
// consumed, closing, and every connection-layer message the server sends.
//
// The client never accepts channels, global requests or channel requests from
// the server, except the exit reports of a command it started.
#include <cstring>

#include "ssh/client_state.h"

namespace {

// Unread bytes of a channel's pending buffer.
size_t pend_count(const chan_state* h) {
  return h->pend.len > h->pend_off ? h->pend.len - h->pend_off : 0;
}

// Releases the pending data of a slot (wiped: it may hold file contents).
void pend_release(chan_state* h) {
  wb_free(&h->pend);
  wb_init(&h->pend, 0);
  h->pend_off = 0;
}

void slot_free(chan_state* h) {
  h->used = 0;
  h->open = 0;
  h->peer_closed = 0;
  pend_release(h);
}

// The channel can no longer carry data from us: freed, or closed by the
// server while data we have not read yet keeps the slot.
bool chan_gone(const chan_state* h) { return !h->used || h->peer_closed; }

// The exec channel still collects output into exec_out / exec_err; after the
// exit report, data goes to pend (RFC 4254 section 6.10).
bool exec_running(const client_state* c, const chan_state* h) {
  return h->kind == CHAN_EXEC && !h->close_sent && !c->conn.have_exec && c->conn.exec_status != EXEC_SIGNALLED;
}

// We closed the channel: what the server still sends for it is discarded
// (RFC 4254 section 5.3), so a late report cannot reach a newer channel.
bool closed_by_us(const chan_state* h) { return h->close_sent || h->want_close; }

// The slot of a recipient number when it names a used slot, else null.
chan_state* recipient_slot(client_state* c, uint32_t rcp) {
  return rcp < (uint32_t)CHAN_MAX ? chan_get(c, (int)rcp) : nullptr;
}

int fail_msg(client_state* c, const char* msg) {
  conn_disconnect(c, DC_PROTOCOL, msg);
  return -1;
}

// Files received channel data (RFC 4254 section 5.2).  Data beyond the
// window we granted, or data that cannot be stored, ends the connection:
// silently dropping bytes would corrupt whatever the channel carries.
int file_channel_data(client_state* c, chan_state* h, bool extended, const uint8_t* d,
                      size_t n) {
  if (n > h->lwin) return fail_msg(c, "channel data beyond the receive window");
  h->lwin -= (uint32_t)n;
  if (n == 0) return 0;
  if (extended && h->kind != CHAN_EXEC) {
    // Beside a subsystem the error stream is not the subsystem's data: it
    // is kept apart, bounded, and taken at once, so it gives its window
    // back as read data does.
    client_results& res = c->results;
    size_t room = SERVER_STDERR_MAX - res.server_stderr_len;
    size_t keep = n < room ? n : room;
    std::memcpy(res.server_stderr + res.server_stderr_len, d, keep);
    res.server_stderr_len += keep;
    res.server_stderr_dropped += n - keep;
    chan_refill_window(c, h);
    return 0;
  }
  if (exec_running(c, h)) {
    // An exec channel's output passing the buffer limit is noticed by the
    // exec wait through the sticky flag and reported as over the limit.
    wb_put(extended ? &c->conn.exec_err : &c->conn.exec_out, d, n);
    return 0;
  }
  wbuf* p = &h->pend;
  if (h->pend_off > 0 && h->pend_off == p->len) {
    p->len = 0;
    h->pend_off = 0;
  }
  wb_put(p, d, n);
  if (p->oom) return fail_msg(c, "channel data could not be stored");
  return 0;
}

}  // namespace

int find_free_chan(client_state* c) {
  for (int i = 0; i < CHAN_MAX; i++)
    if (!c->conn.ch[i].used) return i;
  return -1;
}

void chan_send_request(client_state* c, const chan_state* h, const char* type, const char* arg) {
  wbuf_scope m;
  wb_u8(&m.b, MSG_CHANNEL_REQUEST);
  wb_u32(&m.b, h->rid);
  wb_cstr(&m.b, type);
  wb_u8(&m.b, 1);  // want reply
  wb_cstr(&m.b, arg);
  send_wbuf(c, &m.b);
}

chan_state* chan_get(client_state* c, int id) {
  if (id < 0 || id >= CHAN_MAX || !c->conn.ch[id].used) return nullptr;
  return &c->conn.ch[id];
}

void chan_close_local(client_state* c, chan_state* h) {
  if (h->close_sent) return;
  if (!h->eof_sent) {
    chan_send_u32(c, MSG_CHANNEL_EOF, h->rid);
    h->eof_sent = 1;
  }
  chan_send_u32(c, MSG_CHANNEL_CLOSE, h->rid);
  h->close_sent = 1;
}

int chan_open_session(client_state* c, int timeout_ms) {
  int id = find_free_chan(c);
  if (id < 0) {
    set_err(c, "channel: table full (%d)", CHAN_MAX);
    return TWSSHC_E_CHAN_FULL;
  }
  chan_state* h = &c->conn.ch[id];
  wb_free(&h->pend);
  *h = chan_state{};
  h->used = 1;
  h->lid = (uint32_t)id;
  h->lwin = CHAN_WINDOW;

  {
    wbuf_scope m;
    wb_u8(&m.b, MSG_CHANNEL_OPEN);
    wb_cstr(&m.b, "session");
    wb_u32(&m.b, h->lid);
    wb_u32(&m.b, CHAN_WINDOW);
    wb_u32(&m.b, CHAN_MAXPKT);
    send_wbuf(c, &m.b);
  }
  if (c->test.fuzz) {
    h->open = 1;
    h->rid = h->lid;
    return id;
  }

  wait_op w{"channel open", timeout_ms};
  // A connection that fails while we wait is gone, not a refusal.
  w.failed_code = TWSSHC_E_GONE;
  int r = wait_until(c, w, [h](client_state* c) -> int {
    if (h->open) return 0;
    if (!h->used) {
      set_err(c, "channel open refused");
      return TWSSHC_E_STATE;
    }
    return WAIT_PENDING;
  });
  return r < 0 ? r : id;
}

void chan_send_u32(client_state* c, uint8_t t, uint32_t rid) {
  wbuf_scope m;
  wb_u8(&m.b, t);
  wb_u32(&m.b, rid);
  send_wbuf(c, &m.b);
}

namespace {

// Grants the server `add` more bytes of window (RFC 4254 section 5.2).
void send_window_adjust(client_state* c, chan_state* h, uint32_t add) {
  wbuf_scope m;
  wb_u8(&m.b, MSG_CHANNEL_WINDOW_ADJUST);
  wb_u32(&m.b, h->rid);
  wb_u32(&m.b, add);
  send_wbuf(c, &m.b);
  h->lwin += add;
}

}  // namespace

void chan_refill_window(client_state* c, chan_state* h) {
  // The default window refills at CHAN_REFILL_AT; a larger one at its half.
  const uint32_t at = h->lwin_size == CHAN_WINDOW ? CHAN_REFILL_AT : h->lwin_size / 2;
  if (h->lwin > at) return;
  send_window_adjust(c, h, h->lwin_size - h->lwin);
}

namespace {

// ---- the connection-layer messages of the server, one handler each ----

int on_global_request(client_state* c, rbuf* r) {
  char name[128];
  rb_cstr(r, name, sizeof name);
  int want = rb_bool(r);
  if (r->err) return fail_msg(c, "bad GLOBAL_REQUEST");
  if (want) {
    uint8_t m = MSG_REQUEST_FAILURE;
    send_raw_packet(c, &m, 1);
  }
  return 0;
}

// RFC 4254 section 5.1: the client opens no channels for the server.
int on_channel_open(client_state* c, rbuf* r) {
  char type[64];
  rb_cstr(r, type, sizeof type);
  uint32_t sender = rb_u32(r);
  rb_u32(r);
  rb_u32(r);
  if (r->err) return fail_msg(c, "bad CHANNEL_OPEN");
  wbuf_scope m;
  wb_u8(&m.b, MSG_CHANNEL_OPEN_FAILURE);
  wb_u32(&m.b, sender);
  wb_u32(&m.b, OPEN_ADMINISTRATIVELY_PROHIBITED);
  wb_cstr(&m.b, "administratively prohibited");
  wb_cstr(&m.b, "");
  send_wbuf(c, &m.b);
  return 0;
}

int on_open_confirmation(client_state* c, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  uint32_t sender = rb_u32(r);
  uint32_t win = rb_u32(r);
  rb_u32(r);
  chan_state* h = r->err ? nullptr : recipient_slot(c, rcp);
  if (!h) return fail_msg(c, "bad CHANNEL_OPEN_CONFIRMATION");
  h->rid = sender;
  h->rwin = win;
  h->open = 1;
  return 0;
}

int on_open_failure(client_state* c, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  uint32_t reason = rb_u32(r);
  if (r->err) return fail_msg(c, "bad CHANNEL_OPEN_FAILURE");
  if (chan_state* h = recipient_slot(c, rcp)) slot_free(h);
  set_err(c, "channel open failed: reason %u", reason);
  return 0;
}

int on_window_adjust(client_state* c, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  uint32_t add = rb_u32(r);
  if (r->err) return fail_msg(c, "bad WINDOW_ADJUST");
  if (chan_state* h = recipient_slot(c, rcp)) {
    uint64_t w = (uint64_t)h->rwin + add;
    h->rwin = w > UINT32_MAX ? UINT32_MAX : (uint32_t)w;
  }
  return 0;
}

int on_data(client_state* c, bool extended, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  // The data type code: 1 (stderr) is the only one defined (RFC 4254
  // section 5.2); any code is kept apart from the channel's data the same way.
  if (extended) rb_u32(r);
  size_t n = 0;
  const uint8_t* d = rb_str(r, &n);
  if (r->err || !d) return fail_msg(c, "bad CHANNEL_DATA");
  chan_state* h = recipient_slot(c, rcp);
  if (!h || h->peer_closed || closed_by_us(h)) return 0;
  return file_channel_data(c, h, extended, d, n);
}

int on_eof(client_state* c, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  if (r->err) return fail_msg(c, "bad CHANNEL_EOF");
  if (chan_state* h = recipient_slot(c, rcp)) h->peer_eof = 1;
  return 0;
}

int on_close(client_state* c, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  if (r->err) return fail_msg(c, "bad CHANNEL_CLOSE");
  chan_state* h = recipient_slot(c, rcp);
  if (!h) return 0;
  h->peer_eof = 1;
  // RFC 4254 section 5.3: the side that did not close first answers with
  // its own CLOSE.  Queued: the receive path writes nothing itself.
  if (!h->close_sent && !c->conn.dead) {
    chan_send_u32(c, MSG_CHANNEL_CLOSE, h->rid);
    h->close_sent = 1;
  }
  if (h->kind == CHAN_EXEC && pend_count(h) > 0) {
    // Output that came after the exit report belongs to the command.
    wb_put(&c->conn.exec_out, h->pend.p + h->pend_off, pend_count(h));
  } else if (pend_count(h) > 0) {
    // Keep the slot until the reader has taken what was received.
    h->open = 0;
    h->peer_closed = 1;
    return 0;
  }
  slot_free(h);
  return 0;
}

int on_channel_request(client_state* c, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  char type[64];
  rb_cstr(r, type, sizeof type);
  int want = rb_bool(r);
  chan_state* h = r->err ? nullptr : recipient_slot(c, rcp);
  if (!h) return fail_msg(c, "bad CHANNEL_REQUEST");
  // Exit reports count only for the command running now (RFC 4254
  // section 6.10); a closed channel's late report is dropped.
  const bool running = h->kind == CHAN_EXEC && !closed_by_us(h);
  if (std::strcmp(type, "exit-status") == 0) {
    uint32_t st = rb_u32(r);
    if (r->err) return fail_msg(c, "bad CHANNEL_REQUEST");
    if (running) {
      c->conn.exec_status = (int)st;
      c->conn.have_exec = 1;
    }
  } else if (std::strcmp(type, "exit-signal") == 0) {
    if (running) c->conn.exec_status = EXEC_SIGNALLED;
  } else if (want) {
    chan_send_u32(c, MSG_CHANNEL_FAILURE, h->rid);
  }
  return 0;
}

int on_request_reply(client_state* c, bool success, rbuf* r) {
  uint32_t rcp = rb_u32(r);
  if (r->err) return fail_msg(c, "bad CHANNEL_SUCCESS");
  chan_state* h = recipient_slot(c, rcp);
  if (h && h->sub_pending) {
    h->sub_pending = 0;
    h->sub_ok = success ? 1 : -1;
  }
  return 0;
}

// Waits until the server's window lets us send: 0, or a negative code.
int wait_window(client_state* c, chan_state* h) {
  wait_op w{"channel_write", conn_wait_ms(c)};
  w.timeout_text = "window timed out";
  w.closed_text = "connection closed";
  // A connection that dies while we wait reads as a window that never opened
  // and names its cause when one is known; a channel the server closed
  // meanwhile reads as closed.
  w.check_before_dead = true;
  w.dead_dflt = "window timed out";
  w.dead_code = TWSSHC_E_TIMEOUT;
  return wait_until(c, w, [h](client_state* c) -> int {
    if (!h->used || (h->peer_closed && (h->rwin > 0 || c->conn.dead))) {
      set_err(c, "channel_write: channel closed");
      return TWSSHC_E_STATE;
    }
    return h->rwin > 0 ? 0 : WAIT_PENDING;
  });
}

// Takes up to len pending bytes of h into buf, refilling the window the
// reader used up.
int take_pending(client_state* c, chan_state* h, void* buf, int len) {
  size_t n = pend_count(h);
  if (n > (size_t)len) n = (size_t)len;
  std::memcpy(buf, h->pend.p + h->pend_off, n);
  h->pend_off += n;
  // Consumed bytes are dropped lazily: reset when all is read, move the rest
  // down only once a large front part has been read, so small reads of a
  // bulk transfer never shift the whole buffer.
  if (h->pend_off == h->pend.len) {
    h->pend.len = 0;
    h->pend_off = 0;
  } else if (h->pend_off >= CHAN_WINDOW / 2) {
    wb_consume(&h->pend, h->pend_off);
    h->pend_off = 0;
  }
  if (!h->peer_closed && conn_up(c)) chan_refill_window(c, h);
  return (int)n;
}

}  // namespace

int handle_connection_msg(client_state* c, uint8_t t, rbuf* r) {
  switch (t) {
    case MSG_GLOBAL_REQUEST:
      return on_global_request(c, r);
    case MSG_CHANNEL_OPEN:
      return on_channel_open(c, r);
    case MSG_CHANNEL_OPEN_CONFIRMATION:
      return on_open_confirmation(c, r);
    case MSG_CHANNEL_OPEN_FAILURE:
      return on_open_failure(c, r);
    case MSG_CHANNEL_WINDOW_ADJUST:
      return on_window_adjust(c, r);
    case MSG_CHANNEL_DATA:
    case MSG_CHANNEL_EXTENDED_DATA:
      return on_data(c, t == MSG_CHANNEL_EXTENDED_DATA, r);
    case MSG_CHANNEL_EOF:
      return on_eof(c, r);
    case MSG_CHANNEL_CLOSE:
      return on_close(c, r);
    case MSG_CHANNEL_REQUEST:
      return on_channel_request(c, r);
    case MSG_CHANNEL_SUCCESS:
    case MSG_CHANNEL_FAILURE:
      return on_request_reply(c, t == MSG_CHANNEL_SUCCESS, r);
    default:
      // 81 to 89 (replies to our keepalives among them) and 101 to 127.
      return 0;
  }
}

extern "C" {

__attribute__((visibility("default"))) int twsshc_channel_open(client_state* c) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!conn_up(c)) {
    set_err(c, "channel_open: %s", c_why(c, "not connected"));
    return TWSSHC_E_STATE;
  }
  return chan_open_session(c, conn_wait_ms(c));
}

__attribute__((visibility("default"))) int twsshc_subsystem_open(client_state* c, const char* name) {
  return twsshc_subsystem_open_with(c, name, nullptr, 0);
}

__attribute__((visibility("default"))) int twsshc_subsystem_open_with(client_state* c, const char* name,
                                                                       const void* first, int first_len) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  size_t nl = name ? std::strlen(name) : 0;
  if (nl == 0 || nl > SUBSYSTEM_NAME_MAX) {
    set_err(c, "subsystem_open: bad name");
    return TWSSHC_E_ARG;
  }
  if (first_len < 0 || (!first && first_len > 0)) {
    set_err(c, "subsystem_open: bad buffer");
    return TWSSHC_E_ARG;
  }
  if (!conn_up(c)) {
    set_err(c, "subsystem_open: %s", c_why(c, "not connected"));
    return TWSSHC_E_STATE;
  }
  // One bound for the whole call: the channel open and the request share it.
  const uint64_t deadline = plat_now_ms() + static_cast<uint64_t>(conn_wait_ms(c));
  int id = chan_open_session(c, conn_wait_ms(c));
  if (id < 0) return id;
  chan_state* h = &c->conn.ch[id];
  chan_send_request(c, h, "subsystem", name);
  h->sub_pending = 1;
  h->sub_ok = 0;
  // The subsystem's first message rides right behind the request, so its
  // answer comes a round trip sooner: the server runs a channel's messages
  // in order, and a refused subsystem ends the session, the data unread.
  bool sent_first = first_len == 0;
  if (!sent_first && (size_t)first_len <= h->rwin && (size_t)first_len <= CHAN_DATA_MAX) {
    wbuf_scope m;
    wb_u8(&m.b, MSG_CHANNEL_DATA);
    wb_u32(&m.b, h->rid);
    wb_str(&m.b, first, (size_t)first_len);
    send_wbuf(c, &m.b);
    h->rwin -= (uint32_t)first_len;
    sent_first = true;
  }

  const uint64_t now = plat_now_ms();
  wait_op w{"subsystem", now < deadline ? static_cast<int>(deadline - now) : 0};
  w.failed_code = TWSSHC_E_GONE;
  int rc = wait_until(c, w, [h, name](client_state* c) -> int {
    if (h->used && h->sub_ok != 0) {
      if (h->sub_ok > 0) return 0;
      set_err(c, "subsystem: the server refused the %s subsystem", name);
      return TWSSHC_E_PROTOCOL;
    }
    if (chan_gone(h)) {
      set_err(c, "subsystem: channel closed by peer");
      return TWSSHC_E_STATE;
    }
    return WAIT_PENDING;
  });
  if (rc == 0) {
    h->kind = CHAN_SUBSYSTEM;
    rc = id;
  }
  h->sub_pending = 0;
  // No window for it at first: it goes now, as an ordinary write.
  if (rc >= 0 && !sent_first) {
    int wr = twsshc_channel_write(c, id, first, first_len);
    if (wr < 0) return wr;
  }
  return rc;
}

__attribute__((visibility("default"))) int twsshc_channel_window(client_state* c, int ch, unsigned bytes) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  chan_state* h = chan_get(c, ch);
  if (!h) {
    set_err(c, "channel_window: bad channel");
    return TWSSHC_E_ARG;
  }
  uint32_t want = bytes < CHAN_WINDOW ? CHAN_WINDOW : bytes > CHAN_WINDOW_MAX ? CHAN_WINDOW_MAX : bytes;
  if (want <= h->lwin_size) return 0;  // the window only grows
  const uint32_t more = want - h->lwin_size;
  h->lwin_size = want;
  // The new room is granted at once.
  if (h->open && !h->peer_closed && !closed_by_us(h) && conn_up(c)) send_window_adjust(c, h, more);
  return 0;
}

__attribute__((visibility("default"))) int twsshc_channel_write(client_state* c, int ch, const void* buf,
                                                                 int len) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  chan_state* h = chan_get(c, ch);
  if (!h) {
    set_err(c, "channel_write: bad channel");
    return TWSSHC_E_ARG;
  }
  if (len < 0 || (!buf && len > 0)) {
    set_err(c, "channel_write: bad buffer");
    return TWSSHC_E_ARG;
  }
  if (!conn_up(c)) {
    set_err(c, "channel_write: %s", c_why(c, "not connected"));
    return TWSSHC_E_STATE;
  }
  if (h->close_sent || h->want_close || h->peer_closed) {
    set_err(c, "channel_write: channel closed");
    return TWSSHC_E_STATE;
  }
  if (len == 0) return 0;

  const uint8_t* src = static_cast<const uint8_t*>(buf);
  size_t left = (size_t)len;
  wbuf_scope m;
  while (left > 0) {
    if (h->rwin == 0) {
      int rc = wait_window(c, h);
      if (rc < 0) return rc;
    }
    size_t chunk = left;
    if (chunk > h->rwin) chunk = h->rwin;
    if (chunk > CHAN_DATA_MAX) chunk = CHAN_DATA_MAX;
    wb_reset(&m.b);
    wb_u8(&m.b, MSG_CHANNEL_DATA);
    wb_u32(&m.b, h->rid);
    wb_str(&m.b, src, chunk);
    send_wbuf(c, &m.b);
    h->rwin -= (uint32_t)chunk;
    src += chunk;
    left -= chunk;
    // A failed send marks the connection dead with its reason; the call
    // still returns len and the next operation reports the failure.
    if (c->conn.dead) break;
  }
  return len;
}

__attribute__((visibility("default"))) int twsshc_channel_read(client_state* c, int ch, void* buf, int len,
                                                                int timeout_ms) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  chan_state* h = chan_get(c, ch);
  if (!h || h->want_close) {
    set_err(c, "channel_read: bad channel");
    return TWSSHC_E_ARG;
  }
  if (len < 0 || (!buf && len > 0)) {
    set_err(c, "channel_read: bad buffer");
    return TWSSHC_E_ARG;
  }
  if (len == 0) return 0;

  wait_op w{"channel_read", timeout_ms > 0 ? timeout_ms : c->settings.read_timeout_ms};
  // Data already received stays readable after the connection is gone.  A
  // connection that a failed send ended reports the system's reason.
  w.check_before_dead = true;
  int r = wait_until(c, w, [h](client_state*) {
    if (pend_count(h) > 0 || !h->used || h->peer_eof) return 0;
    return WAIT_PENDING;
  });
  if (r < 0) return r;
  if (pend_count(h) == 0) {
    // End of data; a slot the server closed is freed once it is read empty.
    if (h->peer_closed) slot_free(h);
    return 0;
  }
  return take_pending(c, h, buf, len);
}

__attribute__((visibility("default"))) void twsshc_channel_close(client_state* c, int ch) {
  if (ch < 0 || ch >= CHAN_MAX) return;
  if (!c) return;
  client_guard g(c);
  chan_state* h = &c->conn.ch[ch];
  if (h->used && !h->peer_closed && conn_up(c)) {
    // The number stays taken until the server's CLOSE confirms the end, so
    // that nothing still under way for this channel reaches the next one
    // opened with the same number.
    chan_close_local(c, h);
    h->want_close = 1;
    pend_release(h);
    return;
  }
  slot_free(h);
}

}  // extern "C"
