// Session core of the SFTP client: the session record, the transport switch
// (SSH channel or in-process fake server), SFTP v3 packet framing, reply
// reading, the request/answer exchange, attribute decoding and the status and
// result-code tables (draft-ietf-secsh-filexfer-02).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/tw_version.h"
#include "sftp/client/sftpc_internal.h"
#include "ssh/twsshc.h"

sf_session G;
sftpc_test_hooks sftpc_hooks;

namespace {

// Reply bytes the fake server produced and the client has not read yet.
// Consumed from `g_fake_off`; the consumed front is dropped only when it has
// grown large, so reading a long queue costs linear time overall.
sf_buf g_fake_reply;
size_t g_fake_off;
constexpr size_t k_fake_compact_min = 65536;

struct status_name {
  unsigned code;
  const char *name;
};
constexpr status_name k_status[] = {
    {0, "OK"},          {1, "EOF"},           {2, "NO_SUCH_FILE"},
    {3, "PERMISSION_DENIED"}, {4, "FAILURE"}, {5, "BAD_MESSAGE"},
    {6, "NO_CONNECTION"}, {7, "CONNECTION_LOST"}, {8, "OP_UNSUPPORTED"},
};

constexpr const char *k_code_names[] = {
    "OK",        "NETWORK",    "HOSTKEY",     "AUTH",        "PROTOCOL", "NOTFOUND", "PERM",
    "NO_SESSION", "INVALID_ARG", "LIMIT",     "UNSUPPORTED", "BUFFER",   "EOF",      "OOM",
};

void fake_queue_compact() {
  if (g_fake_off == 0) return;
  size_t left = g_fake_reply.n - g_fake_off;
  if (left) memmove(g_fake_reply.p, g_fake_reply.p + g_fake_off, left);
  g_fake_reply.n = left;
  g_fake_off = 0;
  if (g_fake_reply.p) g_fake_reply.p[left] = 0;
}

int fake_queue_append(const unsigned char *d, size_t n) {
  if (n == 0) return 0;
  // Drop the consumed front before growing, once it is worth the move.
  if (g_fake_off > 0 && (g_fake_off == g_fake_reply.n ||
                         (g_fake_off >= k_fake_compact_min && g_fake_off * 2 >= g_fake_reply.n)))
    fake_queue_compact();
  if (sf_buf_reserve(&g_fake_reply, n) != 0) {
    g_fake_reply.oom = 0;  // the queue stays usable; this reply is lost
    return -1;
  }
  sf_buf_put(&g_fake_reply, d, n);
  return 0;
}

int io_send_fake(const sf_buf *pkt) {
  if (sftpc_hooks.swallow) {
    sftpc_frames_inc();
    return 0;
  }
  sf_buf_scope replies;
  sf_buf &out = replies.b;
  if (sf_fake_feed(pkt->p, pkt->n, &out) != 0) return fail(-4, "fake server failed");
  if (out.oom || fake_queue_append(out.p, out.n) != 0)
    return fail(-13, "out of memory queueing the fake reply");
  sftpc_frames_inc();
  return 0;
}

int io_send_ssh(const sf_buf *pkt) {
  int want = static_cast<int>(pkt->n);
  int r = twsshc_channel_write(G.chan, pkt->p, want);
  if (r < 0) return fail(-1, "channel write: %s", twsshc_last_error());
  if (r != want) return fail(-1, "channel write short (%d/%d)", r, want);
  sftpc_frames_inc();
  return 0;
}

int io_read_fake(unsigned char *buf, size_t n) {
  size_t have = g_fake_reply.n - g_fake_off;
  if (have < n) return fail(-4, "fake reply short");
  if (n) memcpy(buf, g_fake_reply.p + g_fake_off, n);
  g_fake_off += n;
  if (g_fake_off == g_fake_reply.n) {
    g_fake_reply.n = 0;
    g_fake_off = 0;
    if (g_fake_reply.p) g_fake_reply.p[0] = 0;
  }
  return 0;
}

int io_read_ssh(unsigned char *buf, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    int r = twsshc_channel_read(G.chan, buf + got, static_cast<int>(n - got), timeout_ms);
    if (r == 0) return fail(-1, "channel EOF");
    if (r < 0) return fail(-1, "channel read: %s", twsshc_last_error());
    got += static_cast<size_t>(r);
  }
  return 0;
}

bool is_answer_type(unsigned char t) {
  return t == SSH_FXP_VERSION || t == SSH_FXP_HANDLE || t == SSH_FXP_DATA || t == SSH_FXP_NAME ||
         t == SSH_FXP_ATTRS;
}

}  // namespace

// ---- errors -----------------------------------------------------------------

int fail(int code, const char *fmt, ...) {
  char tmp[SF_ERR_CAP];
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (r < 0) tmp[0] = '\0';
  return sf_fail(code, "%s", tmp);
}

int err_of_status(unsigned st) {
  switch (st) {
    case 0: return 0;
    case 1: return -12;
    case 2: return -5;
    case 3: return -6;
    case 8: return -10;
    default: return -4;
  }
}

const char *twsftpc_last_error(void) { return sf_error(); }
int twsftpc_last_code(void) { return sf_code(); }
unsigned twsftpc_last_status(void) { return G.last_status; }

const char *twsftpc_strerror(int code) {
  if (code > 0 || code < -13) return "UNKNOWN";
  return k_code_names[-code];
}

const char *twsftpc_status_name(unsigned st) {
  for (const auto &s : k_status)
    if (s.code == st) return s.name;
  return "UNKNOWN";
}

const char *twsftpc_version(void) { return TW_VERSION_STRING; }

// ---- session record ---------------------------------------------------------

void g_init() {
  if (G.inited) return;
  memset(&G, 0, sizeof G);
  G.chan = -1;
  G.timeout_ms = 15000;
  G.pipeline = 16;
  G.inited = 1;
}

void handles_clear() {
  for (auto &h : G.h) h.used = 0;
}

void g_session_clear() {
  G.connected = 0;
  G.chan = -1;
  G.version = 0;
  G.next_id = 1;
  handles_clear();
  G.nh = 0;
  sf_buf_free(&G.list);
  G.nitems = 0;
  G.frames = 0;
  G.last_depth = 0;
}

void sftpc_session_reset() {
  g_init();
  if (G.mode == 1)
    sf_fake_stop();
  else
    twsshc_disconnect();
  g_session_clear();
}

int sftpc_read_only_q() { return 1; }

int sftpc_mode() {
  g_init();
  return G.mode;
}

int sftpc_chan() { return G.chan; }
void sftpc_frames_inc() { ++G.frames; }
long long sftpc_frames() { return G.frames; }

int sftpc_timeout() {
  g_init();
  return G.timeout_ms;
}

unsigned sftpc_take_id() { return G.next_id++; }

// ---- transport switch -------------------------------------------------------

int sftpc_io_send(const sf_buf *pkt) {
  if (!pkt || !pkt->p || pkt->n == 0) return fail(-4, "internal: short packet");
  if (sftpc_hooks.capture) sf_buf_put(sftpc_hooks.capture, pkt->p, pkt->n);
  return sftpc_mode() == 1 ? io_send_fake(pkt) : io_send_ssh(pkt);
}

int sftpc_io_read(unsigned char *buf, size_t n, int timeout_ms) {
  return sftpc_mode() == 1 ? io_read_fake(buf, n) : io_read_ssh(buf, n, timeout_ms);
}

int sftpc_test_inject(const void *bytes, size_t n) {
  return fake_queue_append(static_cast<const unsigned char *>(bytes), n) == 0 ? 0 : -13;
}

size_t sftpc_test_pending() { return g_fake_reply.n - g_fake_off; }

void sftpc_test_drop_replies() {
  sf_buf_free(&g_fake_reply);
  g_fake_off = 0;
}

// ---- packets ------------------------------------------------------------------

void pkt_begin(sf_buf *b, unsigned char type, unsigned id) {
  sf_buf_u32(b, 0);
  sf_buf_u8(b, type);
  sf_buf_u32(b, id);
}

int pkt_end_send(sf_buf *b) {
  if (b->oom) {
    sf_buf_free(b);
    return fail(-13, "out of memory building a packet");
  }
  if (b->n <= 4) {
    sf_buf_free(b);
    return fail(-4, "internal: short packet");
  }
  unsigned len = static_cast<unsigned>(b->n - 4);
  b->p[0] = static_cast<unsigned char>(len >> 24);
  b->p[1] = static_cast<unsigned char>(len >> 16);
  b->p[2] = static_cast<unsigned char>(len >> 8);
  b->p[3] = static_cast<unsigned char>(len);
  int r = sftpc_io_send(b);
  sf_buf_free(b);
  return r;
}

void rep_free(sf_rep *r) {
  if (r) sf_buf_free(&r->body);
}

// Reads the rest of a reply whose first `have` bytes (at least the 5-byte
// header) are in `head`, into `r` as rep_read would have.
int rep_finish(sf_rep *r, const unsigned char *head, size_t have, int timeout_ms) {
  unsigned len = sf_r32(head);
  r->type = head[4];
  rep_free(r);
  sf_buf_put(&r->body, head, have);
  if (r->body.oom) {
    rep_free(r);
    return fail(-13, "out of memory");
  }
  size_t rest = static_cast<size_t>(len) + 4 - have;
  if (sf_buf_reserve(&r->body, rest) != 0) {
    rep_free(r);
    return fail(-13, "out of memory");
  }
  if (rest > 0) {
    int rc = sftpc_io_read(r->body.p + have, rest, timeout_ms);
    if (rc != 0) {
      rep_free(r);
      return rc;
    }
  }
  r->body.n += rest;
  r->body.p[r->body.n] = 0;
  // A packet too short to carry an id gets id 0.
  r->id = r->body.n >= 9 ? sf_r32(r->body.p + 5) : 0;
  r->off = 9;
  return 0;
}

int rep_read(sf_rep *r, int timeout_ms) {
  unsigned char hdr[5];
  int rc = sftpc_io_read(hdr, sizeof hdr, timeout_ms);
  if (rc != 0) return rc;
  unsigned len = sf_r32(hdr);
  if (len < 1 || len > SF_MAX_PACKET) return fail(-4, "reply length %u out of range", len);
  return rep_finish(r, hdr, sizeof hdr, timeout_ms);
}

size_t rep_left(const sf_rep *r) { return r->body.n > r->off ? r->body.n - r->off : 0; }

int rep_handle(sf_rep *r, const char *op, unsigned char *hv, unsigned *hvn) {
  if (r->type != SSH_FXP_HANDLE) {
    unsigned t = r->type;
    return fail(-4, "%s answered %u", op, t);
  }
  unsigned len = 0;
  bool have_len = rep_u32(r, &len) == 0;
  if (!have_len || len < 1 || len > SF_MAX_HANDLE || rep_left(r) < len) {
    return fail(-4, "HANDLE: bad length %u", have_len ? len : 0u);
  }
  memcpy(hv, r->body.p + r->off, len);
  r->off += len;
  *hvn = len;
  return 0;
}

int rep_u32(sf_rep *r, unsigned *v) {
  if (rep_left(r) < 4) return -1;
  unsigned x = sf_r32(r->body.p + r->off);
  r->off += 4;
  if (v) *v = x;
  return 0;
}

int rep_u64(sf_rep *r, unsigned long long *v) {
  if (rep_left(r) < 8) return -1;
  unsigned long long x = sf_r64(r->body.p + r->off);
  r->off += 8;
  if (v) *v = x;
  return 0;
}

int rep_skip(sf_rep *r, size_t n) {
  if (rep_left(r) < n) return -1;
  r->off += n;
  return 0;
}

int rep_str(sf_rep *r, char *out, size_t cap) {
  unsigned len = 0;
  if (rep_u32(r, &len) != 0) return -1;
  if (len >= cap || rep_left(r) < len) return -1;
  if (out) {
    if (len) memcpy(out, r->body.p + r->off, len);
    out[len] = '\0';
  }
  r->off += len;
  return 0;
}

int roundtrip(unsigned char type, sf_buf *body, sf_rep *out, int timeout_ms) {
  rep_free(out);
  unsigned id = sftpc_take_id();
  sf_buf b{};
  pkt_begin(&b, type, id);
  if (body) {
    if (body->oom) b.oom = 1;
    if (body->n) sf_buf_put(&b, body->p, body->n);
  }
  int rc = pkt_end_send(&b);
  if (rc != 0) return rc;
  for (;;) {
    rc = rep_read(out, timeout_ms);
    if (rc != 0) return rc;
    if (out->type == SSH_FXP_STATUS) {
      // A STATUS is the answer whatever id it carries.
      if (rep_left(out) < 4) {
        G.last_status = 0;
        return 0;
      }
      unsigned st = 0;
      rep_u32(out, &st);
      G.last_status = st;
      if (st == 0 || st == 1) {
        out->off = 9;
        return 0;
      }
      char msg[256];
      msg[0] = '\0';
      unsigned mlen = 0;
      if (rep_u32(out, &mlen) == 0) {
        size_t take = mlen < 255 ? mlen : 255;
        if (rep_left(out) >= take) {
          memcpy(msg, out->body.p + out->off, take);
          msg[take] = '\0';
        }
      }
      rep_free(out);
      return fail(err_of_status(st), "status %s: %.200s", twsftpc_status_name(st), msg);
    }
    if (out->id == id && is_answer_type(out->type)) return 0;
    rep_free(out);  // a stale reply of an earlier request
  }
}

int roundtrip_str(unsigned char type, const char *s, sf_rep *out, int timeout_ms) {
  sf_buf_scope body;
  sf_buf_cstr(&body.b, s);
  return roundtrip(type, &body.b, out, timeout_ms);
}

int attrs_parse(sf_rep *r, long long *size, long long *mtime, unsigned *perms, int *is_dir) {
  long long sz = -1, mt = -1;
  unsigned pm = 0;
  *size = -1;
  *mtime = -1;
  *perms = 0;
  *is_dir = 0;
  unsigned flags = 0;
  if (rep_u32(r, &flags) != 0) return -1;
  if (flags & 0x1u) {
    unsigned long long v = 0;
    if (rep_u64(r, &v) != 0) return -1;
    sz = static_cast<long long>(v);
    *size = sz;
  }
  if (flags & 0x2u) {
    if (rep_skip(r, 8) != 0) return -1;
  }
  if (flags & 0x4u) {
    if (rep_u32(r, &pm) != 0) return -1;
    *perms = pm;
  }
  if (flags & 0x8u) {
    unsigned v = 0;
    if (rep_skip(r, 4) != 0 || rep_u32(r, &v) != 0) return -1;
    mt = static_cast<long long>(v);
    *mtime = mt;
  }
  if (flags & 0x80000000u) {
    unsigned count = 0;
    if (rep_u32(r, &count) != 0) return -1;
    for (unsigned i = 0; i < count; ++i) {
      if (rep_str(r, nullptr, 256) != 0 || rep_str(r, nullptr, 256) != 0) return -1;
    }
  }
  unsigned type = pm & 0xF000u;
  int dir = ((pm & 0x4000u) != 0 || type == 0) ? 1 : 0;
  if (type == 0xA000u) dir = 0;
  *is_dir = dir;
  return 0;
}

int rep_first_name(sf_rep *r, char *name, size_t cap) {
  unsigned count = 0;
  char longname[SF_PATH_CAP];
  long long sz, mt;
  unsigned pm;
  int isd;
  bool ok = rep_u32(r, &count) == 0 && count != 0 && rep_str(r, name, cap) == 0 &&
            rep_str(r, longname, sizeof longname) == 0 && attrs_parse(r, &sz, &mt, &pm, &isd) == 0;
  return ok ? 0 : -1;
}

// ---- transport selection ------------------------------------------------------

int twsftpc_use_ssh(void) {
  sftpc_session_reset();
  G.mode = 0;
  return 0;
}

int twsftpc_use_fake(const char *tree_json) {
  g_init();
  sf_set_code(0);
  sftpc_session_reset();
  sf_fake_stop();
  if (sf_fake_start(tree_json) != 0) return fail(-8, "fake tree JSON is invalid");
  G.mode = 1;
  return 0;
}

int twsftpc_fake_set_fault(const char *what, int value) {
  g_init();
  return sf_fake_fault(what, value) == 0 ? 0 : -8;
}

long long twsftpc_fake_calls(int pkt) {
  if (pkt < 0) return 0;
  return sf_fake_count(static_cast<unsigned>(pkt));
}
