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

bool conn_up(const client_state* c) { return c->connected && !c->dead; }

// The exec channel still collects output into exec_out / exec_err; after the
// exit report, data goes to pend (RFC 4254 section 6.10).
bool exec_running(const client_state* c, const chan_state* h) {
  return h->kind == 2 && !h->close_sent && !c->have_exec && c->exec_status != 127;
}

// We closed the channel: what the server still sends for it is discarded
// (RFC 4254 section 5.3), so a late report cannot reach a newer channel.
bool closed_by_us(const chan_state* h) { return h->close_sent || h->want_close; }

void send_window_adjust(client_state* c, chan_state* h, uint32_t add) {
  uint8_t m[9];
  m[0] = MSG_CHANNEL_WINDOW_ADJUST;
  for (int i = 0; i < 4; i++) m[1 + i] = (uint8_t)(h->rid >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) m[5 + i] = (uint8_t)(add >> (24 - 8 * i));
  send_raw_packet(c, m, sizeof m);
}

void send_chan_u32(client_state* c, uint8_t t, uint32_t v) {
  uint8_t m[5];
  m[0] = t;
  for (int i = 0; i < 4; i++) m[1 + i] = (uint8_t)(v >> (24 - 8 * i));
  send_raw_packet(c, m, sizeof m);
}

// The slot of a recipient number when it names a used slot, else null.
chan_state* recipient_slot(client_state* c, uint32_t rcp) {
  if (rcp >= (uint32_t)CHAN_MAX || !c->ch[rcp].used) return nullptr;
  return &c->ch[rcp];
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
  if (exec_running(c, h)) {
    // An exec channel's output passing the buffer limit is noticed by the
    // exec wait through the sticky flag and reported as over the limit.
    wb_put(extended ? &c->exec_err : &c->exec_out, d, n);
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
    if (!c->ch[i].used) return i;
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
  if (id < 0 || id >= CHAN_MAX || !c->ch[id].used) return nullptr;
  return &c->ch[id];
}

void chan_close_local(client_state* c, chan_state* h) {
  if (h->close_sent) return;
  if (!h->eof_sent) {
    send_chan_u32(c, MSG_CHANNEL_EOF, h->rid);
    h->eof_sent = 1;
  }
  send_chan_u32(c, MSG_CHANNEL_CLOSE, h->rid);
  h->close_sent = 1;
}

int chan_open_session(client_state* c, int timeout_ms) {
  int id = find_free_chan(c);
  if (id < 0) {
    set_err("channel: table full (%d)", CHAN_MAX);
    return -7;
  }
  chan_state* h = &c->ch[id];
  wb_free(&h->pend);
  std::memset(h, 0, sizeof *h);
  h->used = 1;
  h->lid = (uint32_t)id;
  h->lwin = CHAN_WINDOW;
  h->rwin = 0;
  wb_init(&h->pend, 0);

  {
    wbuf_scope m;
    wb_u8(&m.b, MSG_CHANNEL_OPEN);
    wb_cstr(&m.b, "session");
    wb_u32(&m.b, h->lid);
    wb_u32(&m.b, CHAN_WINDOW);
    wb_u32(&m.b, CHAN_MAXPKT);
    send_wbuf(c, &m.b);
  }
  if (c->fuzz) {
    h->open = 1;
    h->rid = h->lid;
    return id;
  }

  const uint64_t deadline = plat_now_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
  while (!c->dead) {
    if (h->open) return id;
    if (!h->used) {
      set_err("channel open refused");
      return -2;
    }
    if (plat_now_ms() >= deadline) {
      set_err("channel open: timed out");
      return -10;
    }
    int r = wait_pump(c, "channel open");
    if (r < 0) return r;
  }
  set_err("channel open: %s", c_why(c, "connection lost"));
  return -3;
}

int handle_connection_msg(client_state* c, uint8_t t, rbuf* r) {
  switch (t) {
    case MSG_GLOBAL_REQUEST: {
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
    case MSG_CHANNEL_OPEN: {
      // RFC 4254 section 5.1: the client opens no channels for the server.
      char type[64];
      rb_cstr(r, type, sizeof type);
      uint32_t sender = rb_u32(r);
      rb_u32(r);
      rb_u32(r);
      if (r->err) return fail_msg(c, "bad CHANNEL_OPEN");
      wbuf_scope m;
      wb_u8(&m.b, MSG_CHANNEL_OPEN_FAILURE);
      wb_u32(&m.b, sender);
      wb_u32(&m.b, 1);  // SSH_OPEN_ADMINISTRATIVELY_PROHIBITED
      wb_cstr(&m.b, "administratively prohibited");
      wb_cstr(&m.b, "");
      send_wbuf(c, &m.b);
      return 0;
    }
    case MSG_CHANNEL_OPEN_CONFIRMATION: {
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
    case MSG_CHANNEL_OPEN_FAILURE: {
      uint32_t rcp = rb_u32(r);
      uint32_t reason = rb_u32(r);
      if (r->err) return fail_msg(c, "bad CHANNEL_OPEN_FAILURE");
      if (chan_state* h = recipient_slot(c, rcp)) slot_free(h);
      set_err("channel open failed: reason %u", reason);
      return 0;
    }
    case MSG_CHANNEL_WINDOW_ADJUST: {
      uint32_t rcp = rb_u32(r);
      uint32_t add = rb_u32(r);
      if (r->err) return fail_msg(c, "bad WINDOW_ADJUST");
      if (chan_state* h = recipient_slot(c, rcp)) {
        uint64_t w = (uint64_t)h->rwin + add;
        h->rwin = w > 0xffffffffu ? 0xffffffffu : (uint32_t)w;
      }
      return 0;
    }
    case MSG_CHANNEL_DATA:
    case MSG_CHANNEL_EXTENDED_DATA: {
      uint32_t rcp = rb_u32(r);
      if (t == MSG_CHANNEL_EXTENDED_DATA) rb_u32(r);  // data type code, ignored
      size_t n = 0;
      const uint8_t* d = rb_str(r, &n);
      if (r->err || !d) return fail_msg(c, "bad CHANNEL_DATA");
      chan_state* h = recipient_slot(c, rcp);
      if (!h || h->peer_closed || closed_by_us(h)) return 0;
      return file_channel_data(c, h, t == MSG_CHANNEL_EXTENDED_DATA, d, n);
    }
    case MSG_CHANNEL_EOF: {
      uint32_t rcp = rb_u32(r);
      if (r->err) return fail_msg(c, "bad CHANNEL_EOF");
      if (chan_state* h = recipient_slot(c, rcp)) h->peer_eof = 1;
      return 0;
    }
    case MSG_CHANNEL_CLOSE: {
      uint32_t rcp = rb_u32(r);
      if (r->err) return fail_msg(c, "bad CHANNEL_CLOSE");
      chan_state* h = recipient_slot(c, rcp);
      if (!h) return 0;
      h->peer_eof = 1;
      if (h->kind == 2 && pend_count(h) > 0) {
        // Output that came after the exit report belongs to the command.
        wb_put(&c->exec_out, h->pend.p + h->pend_off, pend_count(h));
      } else if (pend_count(h) > 0) {
        // Keep the slot until the reader has taken what was received.
        h->open = 0;
        h->peer_closed = 1;
        return 0;
      }
      slot_free(h);
      return 0;
    }
    case MSG_CHANNEL_REQUEST: {
      uint32_t rcp = rb_u32(r);
      char type[64];
      rb_cstr(r, type, sizeof type);
      int want = rb_bool(r);
      chan_state* h = r->err ? nullptr : recipient_slot(c, rcp);
      if (!h) return fail_msg(c, "bad CHANNEL_REQUEST");
      // Exit reports count only for the command running now (RFC 4254
      // section 6.10); a closed channel's late report is dropped.
      const bool running = h->kind == 2 && !closed_by_us(h);
      if (std::strcmp(type, "exit-status") == 0) {
        uint32_t st = rb_u32(r);
        if (r->err) return fail_msg(c, "bad CHANNEL_REQUEST");
        if (running) {
          c->exec_status = (int)st;
          c->have_exec = 1;
        }
      } else if (std::strcmp(type, "exit-signal") == 0) {
        if (running) c->exec_status = 127;
      } else if (want) {
        send_chan_u32(c, MSG_CHANNEL_FAILURE, h->rid);
      }
      return 0;
    }
    case MSG_CHANNEL_SUCCESS:
    case MSG_CHANNEL_FAILURE: {
      uint32_t rcp = rb_u32(r);
      if (r->err) return fail_msg(c, "bad CHANNEL_SUCCESS");
      chan_state* h = recipient_slot(c, rcp);
      if (h && h->sub_pending) {
        h->sub_pending = 0;
        h->sub_ok = t == MSG_CHANNEL_SUCCESS ? 1 : -1;
      }
      return 0;
    }
    default:
      // 81 to 89 (replies to our keepalives among them) and 101 to 127.
      return 0;
  }
}

extern "C" {

__attribute__((visibility("default"))) int twsshc_channel_open(void) {
  ensure_init();
  client_state* c = &C;
  bool up;
  {
    client_guard g;
    up = conn_up(c);
  }
  if (!up) {
    set_err("channel_open: not connected");
    return -2;
  }
  return chan_open_session(c, c->read_timeout_ms);
}

__attribute__((visibility("default"))) int twsshc_subsystem_open(const char* name) {
  ensure_init();
  client_state* c = &C;
  size_t nl = name ? std::strlen(name) : 0;
  if (nl == 0 || nl > 60) {
    set_err("subsystem_open: bad name");
    return -1;
  }
  bool up;
  {
    client_guard g;
    up = conn_up(c);
  }
  if (!up) {
    set_err("subsystem_open: not connected");
    return -2;
  }
  int id = chan_open_session(c, c->read_timeout_ms);
  if (id < 0) return id;
  chan_state* h = &c->ch[id];
  chan_send_request(c, h, "subsystem", name);
  h->sub_pending = 1;
  h->sub_ok = 0;

  const uint64_t deadline = plat_now_ms() + (uint64_t)c->read_timeout_ms;
  int rc;
  for (;;) {
    if (c->dead) {
      set_err("subsystem: %s", c_why(c, "connection lost"));
      rc = -3;
      break;
    }
    if (h->used && h->sub_ok != 0) {
      if (h->sub_ok < 0) {
        set_err("subsystem: the server refused the %s subsystem", name);
        rc = -6;
      } else {
        h->kind = 1;
        rc = id;
      }
      break;
    }
    if (chan_gone(h)) {
      set_err("subsystem: channel closed by peer");
      rc = -2;
      break;
    }
    if (plat_now_ms() >= deadline) {
      set_err("subsystem: timed out");
      rc = -10;
      break;
    }
    int r = wait_pump(c, "subsystem");
    if (r < 0) {
      rc = r;
      break;
    }
  }
  h->sub_pending = 0;
  return rc;
}

__attribute__((visibility("default"))) int twsshc_channel_write(int ch, const void* buf,
                                                                 int len) {
  ensure_init();
  client_state* c = &C;
  if (ch < 0 || ch >= CHAN_MAX || !c->ch[ch].used) {
    set_err("channel_write: bad channel");
    return -1;
  }
  if (len < 0 || (!buf && len > 0)) {
    set_err("channel_write: bad buffer");
    return -1;
  }
  chan_state* h = &c->ch[ch];
  client_guard g;
  if (!conn_up(c)) {
    set_err("channel_write: not connected");
    return -2;
  }
  if (h->close_sent || h->want_close || h->peer_closed) {
    set_err("channel_write: channel closed");
    return -2;
  }
  if (len == 0) return 0;

  const uint8_t* src = static_cast<const uint8_t*>(buf);
  size_t left = (size_t)len;
  wbuf_scope m;
  while (left > 0) {
    if (h->rwin == 0) {
      client_unlock();
      const uint64_t deadline = plat_now_ms() + (uint64_t)c->read_timeout_ms;
      int rc = 0;
      while (!c->dead && h->rwin == 0 && h->used) {
        if (plat_now_ms() >= deadline) {
          set_err("channel_write: window timed out");
          rc = -10;
          break;
        }
        int rs = sock_read_some(c);
        if (rs < 0) {
          set_err("channel_write: connection closed");
          rc = -3;
          break;
        }
        if (conn_feed(c, nullptr, 0) < 0) {
          set_err("channel_write: %s", c_why(c, "protocol error"));
          rc = -6;
          break;
        }
      }
      client_lock();
      if (rc < 0) return rc;
      if (chan_gone(h)) {
        set_err("channel_write: channel closed");
        return -2;
      }
      if (h->rwin == 0) {
        set_err("channel_write: window timed out");
        return -10;
      }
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
    // A failed send marks the connection dead; the next operation reports it.
    if (c->dead) break;
  }
  return len;
}

__attribute__((visibility("default"))) int twsshc_channel_read(int ch, void* buf, int len,
                                                                int timeout_ms) {
  ensure_init();
  client_state* c = &C;
  if (ch < 0 || ch >= CHAN_MAX || !c->ch[ch].used || c->ch[ch].want_close) {
    set_err("channel_read: bad channel");
    return -1;
  }
  if (len < 0 || (!buf && len > 0)) {
    set_err("channel_read: bad buffer");
    return -1;
  }
  if (len == 0) return 0;
  chan_state* h = &c->ch[ch];
  const uint64_t deadline =
      plat_now_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : c->read_timeout_ms);

  while (pend_count(h) == 0) {
    if (!h->used) return 0;
    if (h->peer_closed) {
      slot_free(h);
      return 0;
    }
    if (h->peer_eof) return 0;
    if (!conn_up(c)) {
      set_err("channel_read: connection lost");
      return -3;
    }
    if (plat_now_ms() >= deadline) {
      set_err("channel_read: timed out");
      return -10;
    }
    if (sock_read_some(c) < 0) {
      set_err("channel_read: connection closed by peer");
      return -3;
    }
    if (conn_feed(c, nullptr, 0) < 0) {
      set_err("channel_read: %s", c_why(c, "protocol error"));
      return -6;
    }
  }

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
  if (h->lwin <= CHAN_REFILL_AT && !h->peer_closed && conn_up(c)) {
    send_window_adjust(c, h, CHAN_WINDOW - h->lwin);
    h->lwin = CHAN_WINDOW;
  }
  return (int)n;
}

__attribute__((visibility("default"))) void twsshc_channel_close(int ch) {
  if (ch < 0 || ch >= CHAN_MAX) return;
  ensure_init();
  client_state* c = &C;
  client_guard g;
  chan_state* h = &c->ch[ch];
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
