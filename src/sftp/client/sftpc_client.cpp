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

client_state *sftpc_ssh() {
  // Made on first use and kept for the life of the process; NULL when memory
  // ran out, which every twsshc_ call answers with a failure.
  static client_state *p = twsshc_new();
  return p;
}

namespace {

// Reply bytes the fake server produced and the client has not read yet.
// Consumed from `g_fake_off`; the consumed front is dropped only when it has
// grown large, so reading a long queue costs linear time overall.
sf_buf g_fake_reply;
size_t g_fake_off;
constexpr size_t k_fake_compact_min = 65536;

// Each SFTP status with its name and the client code it fails with; any
// status not listed is "UNKNOWN" and a protocol failure.
struct status_info {
  unsigned code;
  const char *name;
  int err;
};
constexpr status_info k_status[] = {
    {SSH_FX_OK, "OK", TWSFTPC_OK},
    {SSH_FX_EOF, "EOF", TWSFTPC_E_EOF},
    {SSH_FX_NO_SUCH_FILE, "NO_SUCH_FILE", TWSFTPC_E_NOTFOUND},
    {SSH_FX_PERMISSION_DENIED, "PERMISSION_DENIED", TWSFTPC_E_PERM},
    {SSH_FX_FAILURE, "FAILURE", TWSFTPC_E_PROTOCOL},
    {SSH_FX_BAD_MESSAGE, "BAD_MESSAGE", TWSFTPC_E_PROTOCOL},
    {SSH_FX_NO_CONNECTION, "NO_CONNECTION", TWSFTPC_E_PROTOCOL},
    {SSH_FX_CONNECTION_LOST, "CONNECTION_LOST", TWSFTPC_E_PROTOCOL},
    {SSH_FX_OP_UNSUPPORTED, "OP_UNSUPPORTED", TWSFTPC_E_UNSUPPORTED},
};

const status_info *status_of(unsigned st) {
  for (const auto &s : k_status)
    if (s.code == st) return &s;
  return nullptr;
}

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
  if (sf_fake_feed(pkt->p, pkt->n, &out) != 0) return fail(TWSFTPC_E_PROTOCOL, "fake server failed");
  if (out.oom || fake_queue_append(out.p, out.n) != 0)
    return fail(TWSFTPC_E_OOM, "out of memory queueing the fake reply");
  sftpc_frames_inc();
  return 0;
}

// A channel read or write that timed out leaves a packet cut in the middle
// and a peer that does not answer: the session cannot go on, and every later
// exchange fails at once with that cause (the failure just recorded)
// instead of waiting for the time-out again.
int io_failed(int rc, int ssh_rc) {
  if (ssh_rc == TWSSHC_E_TIMEOUT) snprintf(G.sess.lost, sizeof G.sess.lost, "%s", sf_error());
  return rc;
}

// A connection that ended because the server changed its host key at a
// re-exchange says so; every other channel failure is a network one.
int net_code(int ssh_rc) { return ssh_rc == TWSSHC_E_HOSTKEY ? TWSFTPC_E_HOSTKEY : TWSFTPC_E_NETWORK; }

int io_send_ssh(const sf_buf *pkt) {
  if (G.sess.lost[0]) return fail(TWSFTPC_E_NETWORK, "%s", G.sess.lost);
  int want = static_cast<int>(pkt->n);
  int r = twsshc_channel_write(sftpc_ssh(), G.sess.chan, pkt->p, want);
  if (r < 0) return io_failed(fail(net_code(r), "channel write: %s", twsshc_last_error(sftpc_ssh())), r);
  if (r != want) return fail(TWSFTPC_E_NETWORK, "channel write short (%d/%d)", r, want);
  sftpc_frames_inc();
  return 0;
}

int io_read_fake(unsigned char *buf, size_t n) {
  size_t have = g_fake_reply.n - g_fake_off;
  if (have < n) return fail(TWSFTPC_E_PROTOCOL, "fake reply short");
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
  if (G.sess.lost[0]) return fail(TWSFTPC_E_NETWORK, "%s", G.sess.lost);
  size_t got = 0;
  while (got < n) {
    int r = twsshc_channel_read(sftpc_ssh(), G.sess.chan, buf + got, static_cast<int>(n - got), timeout_ms);
    if (r == 0) return fail(TWSFTPC_E_NETWORK, "channel EOF");
    if (r < 0) return io_failed(fail(net_code(r), "channel read: %s", twsshc_last_error(sftpc_ssh())), r);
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

int err_of_status(unsigned st) {
  const status_info *s = status_of(st);
  return s ? s->err : TWSFTPC_E_PROTOCOL;
}

const char *twsftpc_last_error(void) { return sf_error(); }
int twsftpc_last_code(void) { return sf_code(); }
unsigned twsftpc_last_status(void) { return G.last_status; }

const char *twsftpc_strerror(int code) {
  if (code > TWSFTPC_OK || code < TWSFTPC_E_OOM) return "UNKNOWN";
  return k_code_names[-code];
}

const char *twsftpc_status_name(unsigned st) {
  const status_info *s = status_of(st);
  return s ? s->name : "UNKNOWN";
}

const char *twsftpc_version(void) { return TW_VERSION_STRING; }

// ---- session record ---------------------------------------------------------

void listing_clear() {
  sf_buf_free(&G.listing.json);
  sf_buf_free(&G.listing.offs);
  G.listing = sf_listing{};
}

void sftpc_record_reset() {
  G.settings.get() = sf_settings{};
  G.sess = sf_live{};
  listing_clear();
  G.mode = sf_mode::ssh;
  G.pipeline = SF_DEFAULT_PIPELINE;
  G.read_ahead = SF_READ_AHEAD_MAX;
  G.last_list = sf_list_memo{};
  G.kept.get() = sf_kept{};
  G.last_status = 0;
  G.inited = 0;
}

void g_init() {
  if (G.inited) {
    // No timer closes a kept connection: each call into the library does.
    if (G.kept->active) sftpc_kept_expire();
    return;
  }
  sftpc_record_reset();
  G.inited = 1;
}

// The session's end: the frames, the READ depth and the handle table go with
// it; the mode, the pipeline setting, the last status and the memo of the
// last listing stay.
void g_session_clear() {
  // Fake answers still queued for READs in flight belong to the ended session.
  if (G.mode == sf_mode::fake && (G.sess.rs.count > 0 || G.sess.owed.n > 0)) sftpc_test_drop_replies();
  G.sess = sf_live{};
  listing_clear();
}

void sftpc_session_reset() {
  g_init();
  if (G.mode == sf_mode::fake)
    sf_fake_stop();
  else
    twsshc_disconnect(sftpc_ssh());
  sftpc_kept_forget();
  g_session_clear();
}

bool sftpc_session_open() { return G.sess.connected && G.sess.chan >= 0; }

int sftpc_read_only_q() { return 1; }

sf_mode sftpc_mode() {
  g_init();
  return G.mode;
}

int sftpc_chan() { return G.sess.chan; }
void sftpc_frames_inc() { ++G.sess.frames; }
long long sftpc_frames() { return G.sess.frames; }

int sftpc_timeout() {
  g_init();
  return G.settings->timeout_ms;
}

unsigned sftpc_take_id() { return G.sess.next_id++; }

// ---- transport switch -------------------------------------------------------

int sftpc_io_send(const sf_buf *pkt) {
  if (!pkt || !pkt->p || pkt->n == 0) return fail(TWSFTPC_E_PROTOCOL, "internal: short packet");
  if (sftpc_hooks.capture) sf_buf_put(sftpc_hooks.capture, pkt->p, pkt->n);
  return sftpc_mode() == sf_mode::fake ? io_send_fake(pkt) : io_send_ssh(pkt);
}

int sftpc_io_read(unsigned char *buf, size_t n, int timeout_ms) {
  return sftpc_mode() == sf_mode::fake ? io_read_fake(buf, n) : io_read_ssh(buf, n, timeout_ms);
}

int sftpc_test_inject(const void *bytes, size_t n) {
  return fake_queue_append(static_cast<const unsigned char *>(bytes), n) == 0 ? 0 : TWSFTPC_E_OOM;
}

size_t sftpc_test_pending() { return g_fake_reply.n - g_fake_off; }

void sftpc_test_drop_replies() {
  sf_buf_free(&g_fake_reply);
  g_fake_off = 0;
}

// ---- packets ------------------------------------------------------------------

void pkt_begin(sf_buf *b, unsigned char type, unsigned id) {
  sf_buf_u32(b, 0);  // the length, patched when the packet is complete
  sf_buf_u8(b, type);
  sf_buf_u32(b, id);
}

int pkt_end_send(sf_buf *b) {
  if (b->oom) {
    sf_buf_free(b);
    return fail(TWSFTPC_E_OOM, "out of memory building a packet");
  }
  if (b->n <= 4) {
    sf_buf_free(b);
    return fail(TWSFTPC_E_PROTOCOL, "internal: short packet");
  }
  sf_buf_patch_u32(b, 0, static_cast<unsigned>(b->n - 4));
  int r = sftpc_io_send(b);
  sf_buf_free(b);
  return r;
}

void rep_free(sf_rep *r) {
  if (!r) return;
  sf_buf_free(&r->body);
  r->rd = sf_reader{};
}

int rep_head(unsigned char head[5], unsigned *len, int timeout_ms) {
  int rc = sftpc_io_read(head, 5, timeout_ms);
  if (rc != 0) return rc;
  *len = sf_reader(head, 5).u32();
  if (*len < 1 || *len > SF_MAX_PACKET) return fail(TWSFTPC_E_PROTOCOL, "reply length %u out of range", *len);
  return 0;
}

int rep_finish(sf_rep *r, const unsigned char *head, size_t have, int timeout_ms) {
  sf_reader hr(head, have);
  unsigned len = hr.u32();
  r->type = static_cast<unsigned char>(hr.u8());
  rep_free(r);
  sf_buf_put(&r->body, head, have);
  size_t rest = static_cast<size_t>(len) + 4 - have;
  unsigned char *tail = r->body.oom ? nullptr : sf_buf_room(&r->body, rest);
  if (!tail) {
    rep_free(r);
    return fail(TWSFTPC_E_OOM, "out of memory");
  }
  if (rest > 0) {
    int rc = sftpc_io_read(tail, rest, timeout_ms);
    if (rc != 0) {
      rep_free(r);
      return rc;
    }
  }
  sf_buf_commit(&r->body, rest);
  // A packet too short to carry an id gets id 0.
  r->id = sf_reader(r->body.p, r->body.n, 5).u32();
  r->rd = sf_reader(r->body.p, r->body.n, SF_HEAD_LEN);
  return 0;
}

int rep_read(sf_rep *r, int timeout_ms) {
  for (;;) {
    unsigned char hdr[5];
    unsigned len = 0;
    int rc = rep_head(hdr, &len, timeout_ms);
    if (rc == 0) rc = rep_finish(r, hdr, sizeof hdr, timeout_ms);
    // Answers of READs still in flight from the read stream are taken there.
    if (rc != 0 || !sftpc_reply_consumed(r)) return rc;
    rep_free(r);
  }
}

unsigned rep_status(const sf_rep *r) {
  sf_reader peek = r->rd;
  return peek.u32();
}

int rep_handle(sf_rep *r, const char *op, unsigned char *hv, unsigned *hvn) {
  if (r->type != SSH_FXP_HANDLE) {
    unsigned t = r->type;
    return fail(TWSFTPC_E_PROTOCOL, "%s answered %u", op, t);
  }
  sf_reader &rd = r->rd;
  unsigned len = rd.u32();  // 0 when missing
  if (!rd.ok() || len < 1 || len > SF_MAX_HANDLE || rd.left() < len)
    return fail(TWSFTPC_E_PROTOCOL, "HANDLE: bad length %u", len);
  memcpy(hv, rd.bytes(len), len);
  *hvn = len;
  return 0;
}

namespace {

// Fails with the status a STATUS answer carries (neither OK nor EOF) and the
// first 255 bytes of its message, as much of them as the reply holds.
int fail_status(sf_rep *r, unsigned st) {
  sf_reader rd = r->rd;
  rd.skip(4);
  unsigned mlen = rd.u32();
  size_t take = mlen < 255 ? mlen : 255;
  const unsigned char *m = rd.bytes(take);
  char msg[256];
  if (m && take) memcpy(msg, m, take);
  msg[m ? take : 0] = '\0';
  rep_free(r);
  return fail(err_of_status(st), "status %s: %.200s", twsftpc_status_name(st), msg);
}

}  // namespace

int request_send(unsigned char type, const sf_buf *body, unsigned *out_id) {
  unsigned id = sftpc_take_id();
  *out_id = id;
  sf_buf b{};
  pkt_begin(&b, type, id);
  if (body) {
    if (body->oom) b.oom = 1;
    if (body->n) sf_buf_put(&b, body->p, body->n);
  }
  return pkt_end_send(&b);
}

int roundtrip(unsigned char type, sf_buf *body, sf_rep *out, int timeout_ms) {
  rep_free(out);
  unsigned id = 0;
  int rc = request_send(type, body, &id);
  if (rc != 0) return rc;
  return answer_read(id, out, timeout_ms);
}

int answer_read(unsigned id, sf_rep *out, int timeout_ms) {
  rep_free(out);
  for (;;) {
    int rc = rep_read(out, timeout_ms);
    if (rc != 0) return rc;
    if (out->type == SSH_FXP_STATUS) {
      // A STATUS is the answer whatever id it carries; one too short to hold
      // a code counts as OK. OK and EOF go back unread.
      unsigned st = rep_status(out);
      G.last_status = st;
      if (st == SSH_FX_OK || st == SSH_FX_EOF) return 0;
      return fail_status(out, st);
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

int roundtrip_expect(unsigned char type, const char *s, unsigned char want, const char *op, sf_rep *out,
                     int timeout_ms) {
  if (roundtrip_str(type, s, out, timeout_ms) != 0) return sf_code();
  if (out->type == want) return 0;
  unsigned t = out->type;
  return fail(TWSFTPC_E_PROTOCOL, "%s answered %u", op, t);
}

int stat_attrs(const char *norm, int timeout_ms, sf_attrs *a) {
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  if (int rc = roundtrip_expect(SSH_FXP_STAT, norm, SSH_FXP_ATTRS, "STAT", &r, timeout_ms)) return rc;
  if (attrs_parse(r.rd, a) != 0) return fail(TWSFTPC_E_PROTOCOL, "ATTRS truncated");
  return 0;
}

int attrs_parse(sf_reader &rd, sf_attrs *a) {
  *a = sf_attrs{};
  unsigned flags = rd.u32();
  if (flags & SSH_FILEXFER_ATTR_SIZE) {
    unsigned long long v = rd.u64();
    if (rd.ok()) a->size = static_cast<long long>(v);
  }
  if (flags & SSH_FILEXFER_ATTR_UIDGID) rd.skip(8);
  unsigned pm = 0;
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    pm = rd.u32();
    if (rd.ok()) a->perms = pm;
  }
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    rd.skip(4);  // access time
    unsigned v = rd.u32();
    if (rd.ok()) a->mtime = static_cast<long long>(v);
  }
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    unsigned count = rd.u32();
    size_t len = 0;
    for (unsigned i = 0; i < count && rd.ok(); ++i) {
      rd.str(&len, 255);  // type
      rd.str(&len, 255);  // data
    }
  }
  if (!rd.ok()) return -1;
  unsigned type = pm & SF_S_IFMT;
  int dir = ((pm & SF_S_IFDIR) != 0 || type == 0) ? 1 : 0;
  if (type == SF_S_IFLNK) dir = 0;
  a->is_dir = dir;
  return 0;
}

int rep_first_name(sf_rep *r, char *name, size_t cap) {
  sf_reader &rd = r->rd;
  unsigned count = rd.u32();
  if (count == 0) return -1;
  rd.str_copy(name, cap);
  size_t len = 0;
  rd.str(&len, SF_PATH_CAP - 1);  // long name
  sf_attrs a;
  return attrs_parse(rd, &a) == 0 ? 0 : -1;
}

// ---- transport selection ------------------------------------------------------

int twsftpc_use_ssh(void) {
  sftpc_session_reset();
  G.mode = sf_mode::ssh;
  return 0;
}

int twsftpc_use_fake(const char *tree_json) {
  g_init();
  sf_set_code(0);
  sftpc_session_reset();
  sf_fake_stop();
  if (sf_fake_start(tree_json) != 0) return fail(TWSFTPC_E_INVALID_ARG, "fake tree JSON is invalid");
  G.mode = sf_mode::fake;
  return 0;
}

int twsftpc_fake_set_fault(const char *what, int value) {
  g_init();
  return sf_fake_fault(what, value) == 0 ? 0 : TWSFTPC_E_INVALID_ARG;
}

long long twsftpc_fake_calls(int pkt) {
  if (pkt < 0) return 0;
  return sf_fake_count(static_cast<unsigned>(pkt));
}
